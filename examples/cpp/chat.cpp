// A chat member of a collab-node group: joins the group that the local.cfg given as its argument
// describes, sends each line typed on its standard input to every contact as a string, and prints
// what the others send.
#include <collab/Layer.h>

#include <iostream>
#include <memory>
#include <mutex>

namespace
{

class Printer : public collab::Receiver
{
public:
    void receiveDouble(double value, int, int senderId) override { print(senderId, value); }
    void receiveInt(int value, int, int senderId) override { print(senderId, value); }
    void receiveString(const std::string& value, int, int senderId) override { print(senderId, value); }

private:
    template <typename Value> void print(int senderId, const Value& value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::cout << senderId << ": " << value << std::endl;
    }

    std::mutex _mutex;
};

}

int main(int argc, char* argv[])
{
    if(argc != 2)
    {
        std::cerr << "usage: chat LOCAL.CFG" << std::endl;
        return 2;
    }
    collab::LayerOptions options;
    options.setConfigFile(argv[1]);
    options.setReceiver(std::make_shared<Printer>());
    collab::Layer layer(options);
    try
    {
        layer.start();
    }
    catch(const collab::LayerError& error)
    {
        std::cerr << "chat: " << error.what() << std::endl;
        return 1;
    }
    std::string line;
    while(std::getline(std::cin, line))
    {
        layer.sendString(line, 0);
    }
    // Let the last lines reach the others before the layer stops.
    layer.waitForCalls(std::chrono::seconds(5));
    return 0;
}
