// Host addresses in the one form the group's rules compare.

#pragma once

#include <set>
#include <string>

namespace collab
{

// The address text in the one form used for comparisons ("127.0.0.1", "fe80::1"; an IPv4
// address mapped into IPv6 as IPv4), or empty when the text is not a numeric address.
std::string canonicalAddress(const std::string& text);

// Whether the text is a numeric IPv4 or IPv6 address, as the identity given in code or in
// settings takes hosts (no name, no scope id).
bool isNumericAddress(const std::string& text);

// The numeric addresses of a host of local.cfg, in canonicalAddress form: itself when it is
// one, else what the resolver gives for the name (none when it does not resolve).
std::set<std::string> addressesOf(const std::string& host);

}
