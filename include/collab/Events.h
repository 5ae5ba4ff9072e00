#pragma once

#include "Export.h"

#include <cstdint>
#include <string>

namespace collab
{

/// A change in the group as one layer sees it. Made by the layer and valid for the callback's
/// call only: copy what is kept of it (its texts are references into the layer's own).
class COLLAB_API MemberEvent
{
public:
    /// What changed.
    enum class Kind
    {
        /// A configured peer answered the start-up walk and became a contact; once for each peer
        /// the walk appends, on the thread that starts the layer, within start(): a stop() there
        /// makes that start stop the layer before it returns, and the layer must not be
        /// destroyed there.
        Reached,
        /// A member announced itself and became a contact, or announced itself again (after a
        /// restart, say): its contact then leaves a back-off at once, with an AnswersAgain after
        /// this event. A peer that the walk reached gives Reached, and Announced only when it
        /// announces itself later; one that starts after this layer gives Announced alone. In a
        /// closed group only the member whose certificate gives the contact's id ends its
        /// back-off so; in an open group any accepted announcement does, within the contact's
        /// bounds of calls in flight.
        Announced,
        /// A contact stopped answering (reason() says why); its values are passed over in its
        /// back-off and it is tried again.
        InTrouble,
        /// A contact answers again, after passedOver() values were passed over.
        AnswersAgain
    };

    /// An event of the kind, with the values its accessors return. It keeps references to the
    /// texts, not copies: they must outlive the event, and temporaries are refused as it is
    /// compiled.
    MemberEvent(Kind kind, int id, const std::string& contact, const std::string& reason,
                std::uint64_t passedOver) noexcept;
    MemberEvent(Kind kind, int id, std::string&& contact, const std::string& reason, std::uint64_t passedOver) = delete;
    MemberEvent(Kind kind, int id, const std::string& contact, std::string&& reason, std::uint64_t passedOver) = delete;
    MemberEvent(Kind kind, int id, std::string&& contact, std::string&& reason, std::uint64_t passedOver) = delete;
    /// It refers to the layer's own texts, valid for the callback only: copy what it says instead.
    MemberEvent(const MemberEvent&) = delete;
    MemberEvent& operator=(const MemberEvent&) = delete;

    /// What changed.
    Kind kind() const noexcept;
    /// The member's id when the layer knows it (a configured peer at that address, or the id its
    /// certificate gives in a closed group); otherwise -1.
    int id() const noexcept;
    /// The contact as the layer's records name it: its proxy's text.
    const std::string& contact() const noexcept;
    /// For InTrouble: Ice's exception, or the calls the contact left unanswered; otherwise empty.
    const std::string& reason() const noexcept;
    /// For AnswersAgain: the values passed over while it was in trouble; otherwise 0.
    std::uint64_t passedOver() const noexcept;

private:
    Kind _kind;
    int _id;
    const std::string& _contact;
    const std::string& _reason;
    std::uint64_t _passedOver;
};

/// The name of a kind, "Reached" for example.
COLLAB_API const char* kindName(MemberEvent::Kind kind) noexcept;

}
