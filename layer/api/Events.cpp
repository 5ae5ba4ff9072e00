/*
 * Holds what one event about a member reports, set at construction and handed back by the
 * accessors, and names its kind.
 */
#include "collab/Events.h"

namespace collab
{

// Nothing checks that the arguments suit the kind, so a reader must look at the kind first.
MemberEvent::MemberEvent(Kind kind, int id, const std::string& contact, const std::string& reason,
                         std::uint64_t passedOver) noexcept
    : _kind(kind), _id(id), _contact(contact), _reason(reason), _passedOver(passedOver)
{
}

MemberEvent::Kind MemberEvent::kind() const noexcept
{
    return _kind;
}

int MemberEvent::id() const noexcept
{
    return _id;
}

const std::string& MemberEvent::contact() const noexcept
{
    return _contact;
}

const std::string& MemberEvent::reason() const noexcept
{
    return _reason;
}

std::uint64_t MemberEvent::passedOver() const noexcept
{
    return _passedOver;
}

// AnswersAgain has no return of its own but breaks to the last line. A new kind therefore needs
// its own case, or it would be named AnswersAgain too.
const char* kindName(MemberEvent::Kind kind) noexcept
{
    switch(kind)
    {
    case MemberEvent::Kind::Reached:
        return "Reached";
    case MemberEvent::Kind::Announced:
        return "Announced";
    case MemberEvent::Kind::InTrouble:
        return "InTrouble";
    case MemberEvent::Kind::AnswersAgain:
        break;
    }
    return "AnswersAgain";
}

}
