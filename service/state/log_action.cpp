#include "service/state/log_action.h"

std::string action_name(LogAction action) {
    switch (action) {
        case LogAction::HandshakeConnect_Error:
            return "HandshakeConnect_Error";
        case LogAction::SignOut_NetworkCommunication_Error:
            return "SignOut_NetworkCommunication_Error";
        case LogAction::SignIn_Success:
            return "SignIn_Success";
        case LogAction::SignIn_IP_AlreadySignedIn_Error:
            return "SignIn_IP_AlreadySignedIn_Error";
        case LogAction::SignOut_Success:
            return "SignOut_Success";
        case LogAction::UnknownCommand_Error:
            return "UnknownCommand_Error";
        case LogAction::Service_Started:
            return "Service_Started";
        case LogAction::Service_Stopped:
            return "Service_Stopped";
        case LogAction::KeepAlive:
            return "KeepAlive";
        case LogAction::SignOut_KeepAlive_Error:
            return "SignOut_KeepAlive_Error";
    }
    // A value outside the enumeration still gets its row, with an empty action.
    return {};
}
