#include "service/state/log_action.h"

#include "logformat/log_actions.h"

std::string action_name(LogAction action) {
    switch (action) {
        case LogAction::HandshakeConnect_Error:
            return std::string(logformat::kHandshakeConnectError);
        case LogAction::SignOut_NetworkCommunication_Error:
            return std::string(logformat::kSignOutNetworkCommunicationError);
        case LogAction::SignIn_Success:
            return std::string(logformat::kSignInSuccess);
        case LogAction::SignIn_IP_AlreadySignedIn_Error:
            return std::string(logformat::kSignInIPAlreadySignedInError);
        case LogAction::SignOut_Success:
            return std::string(logformat::kSignOutSuccess);
        case LogAction::UnknownCommand_Error:
            return std::string(logformat::kUnknownCommandError);
        case LogAction::Service_Started:
            return std::string(logformat::kServiceStarted);
        case LogAction::Service_Stopped:
            return std::string(logformat::kServiceStopped);
        case LogAction::KeepAlive:
            return std::string(logformat::kKeepAlive);
        case LogAction::SignOut_KeepAlive_Error:
            return std::string(logformat::kSignOutKeepAliveError);
        case LogAction::SignIn_Timeout_Error:
            return std::string(logformat::kSignInTimeoutError);
        case LogAction::SignOut_NodeLost_Error:
            return std::string(logformat::kSignOutNodeLostError);
    }
    // A value outside the enumeration still gets its row, with an empty action.
    return {};
}
