#pragma once
// The action names stored in LOG.action, one per kind of event, exactly as written here
// (mixed case, underscores, no trailing blank). The service writes them; the report tool
// reads them. A row may also hold an empty action (an event value the service does not know).

#include <array>
#include <string_view>

namespace logformat {

// The TLS handshake of a new connection failed.
inline constexpr std::string_view kHandshakeConnectError = "HandshakeConnect_Error";
// A signed-in client was signed out because a read or a write on its connection failed.
inline constexpr std::string_view kSignOutNetworkCommunicationError =
    "SignOut_NetworkCommunication_Error";
// A sign-in was accepted.
inline constexpr std::string_view kSignInSuccess = "SignIn_Success";
// A sign-in was refused because the address was already signed in.
inline constexpr std::string_view kSignInIPAlreadySignedInError = "SignIn_IP_AlreadySignedIn_Error";
// A client signed out with the sign-out command.
inline constexpr std::string_view kSignOutSuccess = "SignOut_Success";
// A request carried a command byte the service does not handle.
inline constexpr std::string_view kUnknownCommandError = "UnknownCommand_Error";
// The service's server is up.
inline constexpr std::string_view kServiceStarted = "Service_Started";
// The service is stopping.
inline constexpr std::string_view kServiceStopped = "Service_Stopped";
// A keep-alive; no event of the service writes it.
inline constexpr std::string_view kKeepAlive = "KeepAlive";
// A signed-in client was signed out because its keep-alive deadline passed.
inline constexpr std::string_view kSignOutKeepAliveError = "SignOut_KeepAlive_Error";
// A connection that had not signed in within the sign-in bound after its handshake (or that
// was the oldest such one when the service ran out of descriptors) was closed.
inline constexpr std::string_view kSignInTimeoutError = "SignIn_Timeout_Error";
// In a site of several nodes: a signed-in client was signed out because the node it was
// signed in on lost its lease in the site database (stopped, killed or cut off). Another node
// writes this row; a single instance with its own Log.db never does.
inline constexpr std::string_view kSignOutNodeLostError = "SignOut_NodeLost_Error";

// Every action name, for readers that must handle each one.
inline constexpr std::array<std::string_view, 12> kActionNames{kHandshakeConnectError,
                                                               kSignOutNetworkCommunicationError,
                                                               kSignInSuccess,
                                                               kSignInIPAlreadySignedInError,
                                                               kSignOutSuccess,
                                                               kUnknownCommandError,
                                                               kServiceStarted,
                                                               kServiceStopped,
                                                               kKeepAlive,
                                                               kSignOutKeepAliveError,
                                                               kSignInTimeoutError,
                                                               kSignOutNodeLostError};

}  // namespace logformat
