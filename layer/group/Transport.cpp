// TCP or TLS: the endpoints and proxy texts of each, and what TLS needs at start.

#include "Transport.h"

#include "SettingsError.h"

#include <IceSSL/IceSSL.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace collab
{

namespace
{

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
        const int error = errno;
        // A key only root may read is kept that way: systemd hands the service a copy instead.
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        const bool relativeWithoutCredentials =
            error == ENOENT && !path.empty() && path[0] != '/' && (!credentials || !*credentials);
        const std::string way =
            error == EACCES ? "; as a service, hand it over with LoadCredential= (see the example credentials.conf)"
            : relativeWithoutCredentials
                ? "; a relative name is looked up in the working directory, or as a service among the files its "
                  "LoadCredential= drop-in hands over (see the example credentials.conf)"
                : "";
        throw SettingsError(ErrorKind::Tls, path,
                            "cannot start with TLS: the " + std::string(what) + " file " + path + " (" + property +
                                ") cannot be read (" + std::strerror(error) + ")" + way);
    }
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
    throw SettingsError(ErrorKind::Setting, "Collab.Transport",
                        "Collab.Transport is \"" + value + "\": set it to tcp (the default) or ssl");
}

void prepareTransport(Transport transport, const std::shared_ptr<Ice::Properties>& properties)
{
    // IceSSL loaded as a plugin of its own, for calls beside the group's (to an IceGrid registry
    // over TLS), reads the same files as the communicator is made: a file it cannot read is named
    // here too, instead of in OpenSSL's words.
    const bool plugin = !properties->getProperty("Ice.Plugin.IceSSL").empty();
    if(transport != Transport::ssl && !plugin)
    {
        return;
    }
    if(transport == Transport::ssl && properties->getProperty("IceSSL.CertFile").empty())
    {
        throw SettingsError(ErrorKind::Tls, "IceSSL.CertFile",
                            "cannot start with TLS: IceSSL.CertFile is not set: name the node's certificate "
                            "there, and its key in IceSSL.KeyFile");
    }
    for(const auto& file : {std::make_pair("IceSSL.CertFile", "certificate"), std::make_pair("IceSSL.KeyFile", "key"),
                            std::make_pair("IceSSL.CAs", "authority")})
    {
        if(!properties->getProperty(file.first).empty())
        {
            requireReadable(properties, file.first, file.second);
        }
    }
    if(transport == Transport::ssl)
    {
        Ice::registerIceSSL(true);
    }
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

std::string peerProxyFor(Transport transport, const std::string& host, int port)
{
    return std::string("contact:") + (transport == Transport::ssl ? "ssl" : "tcp") + " -h " + quotedHost(host) +
           " -p " + std::to_string(port);
}

std::string contactProxyText(Transport transport, const std::string& host, int port)
{
    return std::string("contact:") + (transport == Transport::ssl ? "ssl" : "tcp") + " -h " + host + " -p " +
           std::to_string(port) + "\n";
}
}
