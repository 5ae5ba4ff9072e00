// The node's counts, served as an admin facet.

#include "CountsAdmin.h"

#include <iterator>

namespace collab
{

// Answers an admin client's reads with figures taken from the contact list and the group policy at
// the time of the request. Both getters build the whole dictionary through counts and then pick
// from it, so nothing is cached between calls. The figures are read one after another while the
// node may go on working, so those in one reply need not belong to the same instant.
constexpr std::size_t CountsAdmin::maxListedContacts;
constexpr std::size_t CountsAdmin::maxReplyBytes;

CountsAdmin::CountsAdmin(const ContactList& contacts, const GroupPolicy& policy) : _contacts(contacts), _policy(policy)
{
}

Ice::PropertyDict CountsAdmin::counts() const
{
    Ice::PropertyDict dict;
    dict["Received.Printed"] = std::to_string(_policy.printedValues());
    dict["Received.Dropped"] = std::to_string(_policy.droppedValues());
    const auto calls = _contacts.calls();
    dict["Calls.InFlight"] = std::to_string(calls->count());
    dict["Calls.InFlight.Peak"] = std::to_string(calls->peak());
    const auto streams = _contacts.streams();
    dict["Contacts.Count"] = std::to_string(streams.size());
    std::size_t listed = 0;
    std::size_t bytes = 0;
    for(const auto& stream : streams)
    {
        const std::string prefix = "Contact." + std::to_string(listed + 1) + ".";
        const Ice::PropertyDict contact{{prefix + "Name", stream->name()},
                                        {prefix + "Sent", std::to_string(stream->valuesSent())},
                                        {prefix + "PassedOver.Backoff", std::to_string(stream->passedOverInBackoff())},
                                        {prefix + "PassedOver.Bound", std::to_string(stream->passedOverAtBound())}};
        // The contact is measured before it is inserted, so it is listed with its four keys or not
        // at all. A first contact named "a" with three zero counts takes 82 bytes of keys and 4 of
        // values, 86 in all.
        std::size_t size = 0;
        for(const auto& entry : contact)
        {
            size += entry.first.size() + entry.second.size();
        }
        if(listed == maxListedContacts || bytes + size > maxReplyBytes)
        {
            // The list ends at the first contact that does not fit, even if a later one would, so
            // N has no gaps.
            break;
        }
        dict.insert(contact.begin(), contact.end());
        bytes += size;
        ++listed;
    }
    // Less than Contacts.Count when the list was cut: of 1500 contacts at most 1000 are listed.
    dict["Contacts.Listed"] = std::to_string(listed);
    return dict;
}

std::string CountsAdmin::getProperty(std::string key, const Ice::Current&)
{
    const auto dict = counts();
    const auto found = dict.find(key);
    // An unknown key gives an empty string, while a count is at least "0".
    return found == dict.end() ? std::string() : found->second;
}

Ice::PropertyDict CountsAdmin::getPropertiesForPrefix(std::string prefix, const Ice::Current&)
{
    auto dict = counts();
    for(auto it = dict.begin(); it != dict.end();)
    {
        // An empty prefix keeps every key. "Contact.1" also matches "Contact.10.Name";
        // "Contact.1." keeps the first contact alone.
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? std::next(it) : dict.erase(it);
    }
    return dict;
}

void CountsAdmin::setProperties(Ice::PropertyDict, const Ice::Current&)
{
    throw Ice::UnknownException(__FILE__, __LINE__, "the node's counts cannot be set");
}

}
