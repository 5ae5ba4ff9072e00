#include "ContactList.h"

namespace collab
{

void ContactList::append(const mirvek::net::ContactPrxPtr& proxy)
{
    // Stringify outside the lock: it is the only costly part of an append.
    std::string key = proxy ? proxy->ice_toString() : std::string();
    std::lock_guard<std::mutex> lock(_mutex);
    auto& health = _healthByProxy[key];
    if(!health)
    {
        health = std::make_shared<ContactHealth>(key);
    }
    _entries.push_back({proxy, health});
}

std::vector<ContactEntry> ContactList::snapshot() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries;
}

std::size_t ContactList::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

}
