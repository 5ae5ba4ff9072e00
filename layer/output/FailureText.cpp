// Failures in words, for the layer's reports and start-failure lines.

#include "FailureText.h"

#include "Printable.h"

#include <Ice/Ice.h>

#include <algorithm>

namespace collab
{

std::string describeFailure(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::SecurityException& ex)
    {
        // A refused TLS handshake: its reason says which certificate did not pass.
        return "SecurityException: " + printable(joinedLines(ex.reason));
    }
    catch(const Ice::Exception& ex)
    {
        return ex.ice_id().substr(ex.ice_id().rfind(':') + 1);
    }
    catch(const std::exception& ex)
    {
        return ex.what();
    }
    catch(...)
    {
        return "unknown failure";
    }
}

std::string oneLine(const std::exception& ex)
{
    std::string text = ex.what();
    const auto marker = text.find(": ::");
    if(marker != std::string::npos)
    {
        text = text.substr(marker + 4);
    }
    return joinedLines(std::move(text));
}

std::string joinedLines(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

}
