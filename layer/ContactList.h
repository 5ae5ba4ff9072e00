#pragma once

#include "ContactHealth.h"

#include <ICELayer.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace collab
{

struct ContactEntry
{
    mirvek::net::ContactPrxPtr proxy;
    std::shared_ptr<ContactHealth> health;
};

// The ordered, append-only list of contacts that every send walks. The lock is held only
// while the list itself is read or changed; a walk works on a snapshot, so appends made
// during a send never disturb it and no lock is held across a remote call.
class ContactList
{
public:
    // Appends at the end; entries that designate the same contact (identity and TCP endpoints)
    // share one health record.
    void append(const mirvek::net::ContactPrxPtr& proxy);

    std::vector<ContactEntry> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex _mutex;
    std::vector<ContactEntry> _entries;
    std::map<std::string, std::shared_ptr<ContactHealth>> _healthByProxy;
};

}
