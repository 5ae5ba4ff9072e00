// What the API's tests share: a layer's options on loopback and bounded waits for its state.

#pragma once

#include "collab/Layer.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

inline collab::LayerOptions optionsFor(int id, int port, std::vector<collab::Peer> peers,
                                       std::shared_ptr<collab::Receiver> receiver)
{
    collab::LayerOptions options;
    options.ownId = id;
    options.ownHost = "127.0.0.1";
    options.ownPort = port;
    options.peers = std::move(peers);
    options.receiver = std::move(receiver);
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

// A port free on the host right now: the one the system picked for a layer started and stopped.
inline int freePort(const std::string& host)
{
    collab::LayerOptions options = optionsFor(99, 0, {}, nullptr);
    options.ownHost = host;
    collab::Layer probe(options);
    probe.start();
    const int port = probe.ownPort();
    probe.stop();
    return port;
}
