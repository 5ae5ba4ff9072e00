// What a ContactHealth holds, filled in by the layer.

#pragma once

#include "collab/Contacts.h"

namespace collab
{

struct ContactHealth::Data
{
    int id = -1;
    std::string name;
    std::uint64_t valuesSent = 0;
    std::uint64_t valuesLost = 0;
    std::uint64_t passedOver = 0;
    bool inTrouble = false;
};

}
