#pragma once

#include <ICELayer.h>

#include <chrono>
#include <thread>

namespace collab
{

// A Contact object that prints nothing and keeps nothing; it can hold each received value for
// a fixed time, to play a contact that answers slowly.
class SilentContact : public mirvek::net::Contact
{
public:
    explicit SilentContact(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) : _delay(delay) {}

    void receiveMatrix(mirvek::net::Matrix, int, int, const Ice::Current&) override {}
    void receiveDouble(double, int, int, const Ice::Current&) override { hold(); }
    void receiveInt(int, int, int, const Ice::Current&) override { hold(); }
    void receiveString(std::string, int, int, const Ice::Current&) override { hold(); }
    void announce(mirvek::net::ContactPrxPtr, const Ice::Current&) override {}

private:
    void hold() const
    {
        if(_delay.count() > 0)
        {
            std::this_thread::sleep_for(_delay);
        }
    }

    const std::chrono::milliseconds _delay;
};

}
