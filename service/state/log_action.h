#pragma once
// The events that the service records in the table LOG, and the fixed action names stored
// for them (logformat/log_actions.h, which the report tool reads by). The numbers are part of
// the stored history: never renumber an enumerator.

#include <string>

enum class LogAction : int {
    HandshakeConnect_Error = 0,
    SignOut_NetworkCommunication_Error = 1,
    SignIn_Success = 10,
    SignIn_IP_AlreadySignedIn_Error = 13,
    SignOut_Success = 14,
    UnknownCommand_Error = 16,
    Service_Started = 17,
    Service_Stopped = 18,
    KeepAlive = 19,
    SignOut_KeepAlive_Error = 21,
    SignIn_Timeout_Error = 22,
    SignOut_NodeLost_Error = 23,
};

// The action name stored in LOG.action for `action`, exactly as the enumerator is spelt;
// the empty string for any value outside the enumeration. Pure; any thread.
std::string action_name(LogAction action);
