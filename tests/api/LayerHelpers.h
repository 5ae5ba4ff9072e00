// What the API's tests share: a layer's options on loopback and bounded waits for its state.

#pragma once

#include "FreePort.h"
#include "collab/Layer.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A member configured in code: its id, numeric address and port.
struct Peer
{
    int id = 0;
    std::string host;
    int port = 0;
};

inline collab::LayerOptions optionsFor(int id, int port, const std::vector<Peer>& peers,
                                       std::shared_ptr<collab::Receiver> receiver,
                                       const std::string& host = "127.0.0.1")
{
    collab::LayerOptions options;
    options.setIdentity(id, host, port);
    for(const auto& peer : peers)
    {
        options.addPeer(peer.id, peer.host, peer.port);
    }
    options.setReceiver(std::move(receiver));
    return options;
}

// Waits, bounded, until the layer has `count` contacts.
inline bool waitContacts(const collab::Layer& layer, std::size_t count,
                         std::chrono::milliseconds most = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + most;
    while(layer.contacts().size() < count)
    {
        if(std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A port free on the host right now, outside the range the kernel gives outgoing connections.
inline int freePort(const std::string& host)
{
    return testsupport::freePort(host);
}
