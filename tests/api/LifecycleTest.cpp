// A layer's starts and stops as an application meets them.

#include "LayerHelpers.h"
#include "collab/Layer.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace
{

using namespace std::chrono_literals;

TEST(Lifecycle, OwnHostOutlivesTheLayersRestarts)
{
    static_assert(!std::is_reference<decltype(std::declval<const collab::Layer&>().ownHost())>::value,
                  "ownHost hands out a copy, not a reference into one start's state");
    collab::Layer layer(optionsFor(1, 0, {}, nullptr));
    layer.start();
    const std::string& host = layer.ownHost();
    layer.stop();
    layer.start();
    layer.stop();
    EXPECT_EQ(host, "127.0.0.1");
}

}
