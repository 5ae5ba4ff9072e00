/*
 * Gives the handlers empty bodies, so a value or event that reaches one of these is ignored.
 */
#include "collab/Receiver.h"

namespace collab
{

Receiver::~Receiver() = default;

void Receiver::receiveDouble(double, int, int) {}

void Receiver::receiveInt(int, int, int) {}

void Receiver::receiveString(const std::string&, int, int) {}

void Receiver::receiveMatrix(const Matrix&, int, int) {}

void Receiver::memberEvent(const MemberEvent&) {}

}
