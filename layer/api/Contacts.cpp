/*
 * Gives callers read-only access to two results: the state of a contact, read through a shared
 * pointer to const data, and the counts of a send.
 */
#include "ContactsData.h"

namespace collab
{

// The pointer must not be null, since the accessors dereference it unchecked.
ContactHealth::ContactHealth(std::shared_ptr<const Data> data) noexcept : _data(std::move(data)) {}

int ContactHealth::id() const noexcept
{
    return _data->id;
}

// The reference is valid only while something still holds the shared data.
const std::string& ContactHealth::name() const noexcept
{
    return _data->name;
}

std::uint64_t ContactHealth::valuesSent() const noexcept
{
    return _data->valuesSent;
}

std::uint64_t ContactHealth::valuesLost() const noexcept
{
    return _data->valuesLost;
}

std::uint64_t ContactHealth::passedOver() const noexcept
{
    return _data->passedOver;
}

bool ContactHealth::inTrouble() const noexcept
{
    return _data->inTrouble;
}

SendResult::SendResult(std::uint32_t started, std::uint32_t passedOver) noexcept
    : _started(started), _passedOver(passedOver)
{
}

std::uint32_t SendResult::started() const noexcept
{
    return _started;
}

std::uint32_t SendResult::passedOver() const noexcept
{
    return _passedOver;
}

// Looks only at what was passed over, so 0 started and 0 passed over also counts as complete.
bool SendResult::complete() const noexcept
{
    return _passedOver == 0;
}

}
