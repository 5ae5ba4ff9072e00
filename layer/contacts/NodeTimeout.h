// The endpoint timeout that every contact is called with.

#pragma once

#include <ICELayer.h>

namespace collab
{

// The proxy with the endpoint timeout of its communicator's own proxies (Ice.Default.Timeout),
// whatever timeouts its endpoints were announced with; the proxy itself when they already have
// it. Ice shares a connection only among endpoints of one timeout: with the announced ones, a
// peer could give each of its identities a connection, and a descriptor, of its own.
mirvek::net::ContactPrxPtr withNodeTimeout(const mirvek::net::ContactPrxPtr& proxy);

}
