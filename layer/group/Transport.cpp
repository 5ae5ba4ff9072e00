#include "Transport.h"

#include "SettingsError.h"

#include <IceSSL/IceSSL.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace collab
{

namespace
{

const char* const certificatePrefix = "collab-node-";

std::string quotedHost(const std::string& host)
{
    return host.find(':') == std::string::npos ? host : "\"" + host + "\"";
}

// A file named by an IceSSL property, resolved against IceSSL.DefaultDir as IceSSL does.
std::string settingPath(const std::shared_ptr<Ice::Properties>& properties, const std::string& value)
{
    const std::string dir = properties->getProperty("IceSSL.DefaultDir");
    if(value.empty() || value[0] == '/' || dir.empty())
    {
        return value;
    }
    return dir + "/" + value;
}

void requireReadable(const std::shared_ptr<Ice::Properties>& properties, const std::string& property, const char* what)
{
    const std::string path = settingPath(properties, properties->getProperty(property));
    std::ifstream file(path, std::ios::binary);
    if(!file)
    {
        throw SettingsError("cannot start with TLS: the " + std::string(what) + " file " + path + " (" + property +
                            ") cannot be read (" + std::strerror(errno) + ")");
    }
}

// The values of the RDNs named "CN" in an RFC 2253 text such as "CN=collab-node-2,O=Group".
std::vector<std::string> commonNames(const std::string& dn)
{
    std::vector<std::string> names;
    std::string rdn;
    auto flush = [&]
    {
        if(rdn.size() > 3 && (rdn[0] == 'C' || rdn[0] == 'c') && (rdn[1] == 'N' || rdn[1] == 'n') && rdn[2] == '=')
        {
            names.push_back(rdn.substr(3));
        }
        rdn.clear();
    };
    for(std::size_t i = 0; i < dn.size(); ++i)
    {
        const char c = dn[i];
        if(c == '\\' && i + 1 < dn.size())
        {
            rdn += dn[++i];
        }
        else if(c == ',' || c == '+')
        {
            flush();
        }
        else if(c != ' ' || !rdn.empty())
        {
            rdn += c;
        }
    }
    flush();
    return names;
}

}

Transport transportFrom(const std::shared_ptr<Ice::Properties>& properties)
{
    const std::string value = properties->getPropertyWithDefault("Collab.Transport", "tcp");
    if(value == "tcp")
    {
        return Transport::tcp;
    }
    if(value == "ssl")
    {
        return Transport::ssl;
    }
    throw SettingsError("Collab.Transport is \"" + value + "\": set it to tcp (the default) or ssl");
}

void prepareTransport(Transport transport, const std::shared_ptr<Ice::Properties>& properties)
{
    if(transport != Transport::ssl)
    {
        return;
    }
    if(properties->getProperty("IceSSL.CertFile").empty())
    {
        throw SettingsError("cannot start with TLS: IceSSL.CertFile is not set: name the node's certificate "
                            "there, and its key in IceSSL.KeyFile");
    }
    requireReadable(properties, "IceSSL.CertFile", "certificate");
    if(!properties->getProperty("IceSSL.KeyFile").empty())
    {
        requireReadable(properties, "IceSSL.KeyFile", "key");
    }
    if(!properties->getProperty("IceSSL.CAs").empty())
    {
        requireReadable(properties, "IceSSL.CAs", "authority");
    }
    Ice::registerIceSSL(true);
}

std::string listenEndpoints(Transport transport, bool closedGroup, const std::string& host, int port)
{
    const std::string h = quotedHost(host);
    const std::string p = std::to_string(port);
    if(transport == Transport::ssl)
    {
        return "ssl -p " + p + " -h " + h;
    }
    const std::string tcp = "tcp -p " + p + " -h " + h;
    return closedGroup ? tcp : tcp + ":udp -p " + p + " -h " + h;
}

std::string contactProxyText(Transport transport, const std::string& host, int port)
{
    return std::string("contact:") + (transport == Transport::ssl ? "ssl" : "tcp") + " -h " + host + " -p " +
           std::to_string(port) + "\n";
}

bool idOfCertificateName(const std::string& name, int& id)
{
    const std::size_t prefix = std::strlen(certificatePrefix);
    if(name.compare(0, prefix, certificatePrefix) != 0 || name.size() == prefix || name.size() > prefix + 10)
    {
        return false;
    }
    const std::string digits = name.substr(prefix);
    if(digits.find_first_not_of("0123456789") != std::string::npos || (digits[0] == '0' && digits.size() > 1))
    {
        return false;
    }
    const long long value = std::stoll(digits);
    if(value > 2147483647LL)
    {
        return false;
    }
    id = static_cast<int>(value);
    return true;
}

std::vector<int> certifiedIds(const Ice::Current& current)
{
    std::vector<int> ids;
    if(!current.con)
    {
        return ids;
    }
    auto info = std::dynamic_pointer_cast<IceSSL::ConnectionInfo>(current.con->getInfo());
    if(!info || !info->verified || info->certs.empty())
    {
        return ids;
    }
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
