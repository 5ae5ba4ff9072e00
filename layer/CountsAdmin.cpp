#include "CountsAdmin.h"

#include <algorithm>
#include <iterator>

namespace collab
{

constexpr std::size_t CountsAdmin::maxListedContacts;

CountsAdmin::CountsAdmin(const ContactList& contacts, const GroupPolicy& policy) : _contacts(contacts), _policy(policy)
{
}

Ice::PropertyDict CountsAdmin::counts() const
{
    Ice::PropertyDict dict;
    dict["Received.Printed"] = std::to_string(_policy.printedValues());
    dict["Received.Dropped"] = std::to_string(_policy.droppedValues());
    const auto streams = _contacts.streams();
    const std::size_t listed = std::min(streams.size(), maxListedContacts);
    dict["Contacts.Count"] = std::to_string(streams.size());
    dict["Contacts.Listed"] = std::to_string(listed);
    for(std::size_t i = 0; i < listed; ++i)
    {
        const auto& stream = *streams[i];
        const std::string prefix = "Contact." + std::to_string(i + 1) + ".";
        dict[prefix + "Name"] = stream.name();
        dict[prefix + "Sent"] = std::to_string(stream.valuesSent());
        dict[prefix + "PassedOver.Backoff"] = std::to_string(stream.passedOverInBackoff());
        dict[prefix + "PassedOver.Bound"] = std::to_string(stream.passedOverAtBound());
    }
    return dict;
}

std::string CountsAdmin::getProperty(std::string key, const Ice::Current&)
{
    const auto dict = counts();
    const auto found = dict.find(key);
    return found == dict.end() ? std::string() : found->second;
}

Ice::PropertyDict CountsAdmin::getPropertiesForPrefix(std::string prefix, const Ice::Current&)
{
    auto dict = counts();
    for(auto it = dict.begin(); it != dict.end();)
    {
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? std::next(it) : dict.erase(it);
    }
    return dict;
}

void CountsAdmin::setProperties(Ice::PropertyDict, const Ice::Current&)
{
    throw Ice::UnknownException(__FILE__, __LINE__, "the node's counts cannot be set");
}

}
