#pragma once

#include "Export.h"

#include <cstdint>
#include <memory>
#include <string>

namespace collab
{

/// One contact of a layer and its health, as Layer::contacts() saw it.
class COLLAB_API ContactHealth
{
public:
    struct Data;
    /// Made by the layer, from what it knows of the contact.
    explicit ContactHealth(std::shared_ptr<const Data> data) noexcept;

    /// The member's id when the layer knows it (see MemberEvent::id), otherwise -1.
    int id() const noexcept;
    /// The contact as the layer's records name it: its proxy's text.
    const std::string& name() const noexcept;
    /// Values whose call was started to it.
    std::uint64_t valuesSent() const noexcept;
    /// Values whose call was started but failed or was not answered in time: lost in flight.
    std::uint64_t valuesLost() const noexcept;
    /// Values not sent to it: passed over in its back-off or at its bound of calls in flight.
    std::uint64_t passedOver() const noexcept;
    /// Not answering, or at its bound of calls in flight.
    bool inTrouble() const noexcept;

private:
    std::shared_ptr<const Data> _data;
};

/// What became of one send: to how many contacts its call was started and for how many it was
/// passed over (in their back-off, or at their bound of calls in flight). While each contact
/// stands in the list once (as LayerOptions::oneEntryPerContact keeps it, unless the peers
/// list one member twice), started() + passedOver() is the number of contacts that
/// Layer::contacts() lists at that moment; a contact that stands in the list several times
/// gets the value once per entry, and each entry counts. A send before start()
/// or after stop() reaches nobody: both are 0. Calls started may still fail; those count in
/// ContactHealth::valuesLost and are told by a MemberEvent::Kind::InTrouble.
class COLLAB_API SendResult
{
public:
    SendResult() noexcept = default;
    /// A result with the counts given.
    SendResult(std::uint32_t started, std::uint32_t passedOver) noexcept;

    /// The contacts the call was started to.
    std::uint32_t started() const noexcept;
    /// The contacts passed over: in their back-off or at their bound of calls in flight.
    std::uint32_t passedOver() const noexcept;
    /// Whether every contact got the call started: nothing was passed over.
    bool complete() const noexcept;

private:
    std::uint32_t _started = 0;
    std::uint32_t _passedOver = 0;
    // Room for what later versions count, so that the size stays that of the first.
    std::uint64_t _reserved[2] = {0, 0};
};

}
