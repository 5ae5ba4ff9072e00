// The node ids that a caller's TLS certificate binds.

#include "CertifiedIds.h"

#include <IceSSL/IceSSL.h>

#include <algorithm>
#include <cstring>

namespace collab
{

namespace
{

// Turns the names in a caller's verified certificate into node ids. The subject text is split into
// its common names, the DNS alternative names are added, and each name goes through one strict
// parser that either yields an id or drops the name. An empty result therefore means that the
// certificate binds nothing, not that the call failed. A separate helper words such ids for
// reports.
const char* const certificatePrefix = "collab-node-";

// The values of the RDNs named "CN" in an RFC 2253 text such as "CN=collab-node-2,O=Group".
std::vector<std::string> commonNames(const std::string& dn)
{
    std::vector<std::string> names;
    std::string rdn;
    auto flush = [&]
    {
        // More than three characters are required, so "CN=" without a value adds no name.
        if(rdn.size() > 3 && (rdn[0] == 'C' || rdn[0] == 'c') && (rdn[1] == 'N' || rdn[1] == 'n') && rdn[2] == '=')
        {
            names.push_back(rdn.substr(3));
        }
        rdn.clear();
    };
    for(std::size_t i = 0; i < dn.size(); ++i)
    {
        const char c = dn[i];
        // An escaped character is taken as it stands, so the comma in "CN=a\,b" stays in the value
        // a,b and does not end it.
        if(c == '\\' && i + 1 < dn.size())
        {
            rdn += dn[++i];
        }
        else if(c == ',' || c == '+')
        {
            // A plus sign joins several attributes in one RDN, so it separates names just as a
            // comma does.
            flush();
        }
        else if(c != ' ' || !rdn.empty())
        {
            // Spaces are dropped only at the start of an RDN, as in ", O=Group"; those inside a
            // value stay.
            rdn += c;
        }
    }
    // The last RDN has no separator behind it.
    flush();
    return names;
}

}

bool idOfCertificateName(const std::string& name, int& id)
{
    const std::size_t prefix = std::strlen(certificatePrefix);
    // Ten digits are enough for the largest id, 2147483647, and keep std::stoll below from
    // overflowing.
    if(name.compare(0, prefix, certificatePrefix) != 0 || name.size() == prefix || name.size() > prefix + 10)
    {
        return false;
    }
    const std::string digits = name.substr(prefix);
    // Each id has one spelling: "collab-node-0" is read as 0, "collab-node-07" is refused.
    if(digits.find_first_not_of("0123456789") != std::string::npos || (digits[0] == '0' && digits.size() > 1))
    {
        return false;
    }
    const long long value = std::stoll(digits);
    // Ten digits can still exceed an int, as 2147483648 does.
    if(value > 2147483647LL)
    {
        return false;
    }
    id = static_cast<int>(value);
    return true;
}

std::string idsText(const std::vector<int>& ids)
{
    constexpr std::size_t listed = 8;
    const std::size_t shown = std::min(ids.size(), listed);
    std::string text = ids.size() == 1 ? "id " : "ids ";
    for(std::size_t i = 0; i < shown; ++i)
    {
        // "and" goes before the final id only when none are left out: nine ids end in ", 8 and 1
        // more".
        const bool last = i + 1 == shown && shown == ids.size();
        text += (i == 0 ? "" : last ? " and " : ", ") + std::to_string(ids[i]);
    }
    if(shown < ids.size())
    {
        text += " and " + std::to_string(ids.size() - shown) + " more";
    }
    return text;
}

std::vector<int> certifiedIds(const Ice::Current& current)
{
    std::vector<int> ids;
    // A call from within this process has no connection, and so no certificate.
    if(!current.con)
    {
        return ids;
    }
    auto info = std::dynamic_pointer_cast<IceSSL::ConnectionInfo>(current.con->getInfo());
    if(!info || !info->verified || info->certs.empty())
    {
        return ids;
    }
    // The first certificate in the chain is the caller's own; the others belong to its issuers and
    // must not bind ids.
    const auto& certificate = info->certs.front();
    std::vector<std::string> names = commonNames(std::string(certificate->getSubjectDN()));
    for(const auto& alternative : certificate->getSubjectAlternativeNames())
    {
        if(alternative.first == 2) // a DNS name
        {
            names.push_back(alternative.second);
        }
    }
    for(const auto& name : names)
    {
        int id = 0;
        if(idOfCertificateName(name, id))
        {
            ids.push_back(id);
        }
    }
    return ids;
}

}
