/*
 * Defines the exception a failed open throws and the fixed messages it is thrown with. The two
 * thread messages also serve StartWorker as the prefix of its trace line, before the same text is
 * thrown.
 */
#pragma once
#include <stdexcept>
#include <string>

namespace pelcomm {

// Raised by OpenPort; carries only its message.
class ECommsError : public std::runtime_error {
 public:
  explicit ECommsError(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr const char* MsgAlreadyOpen = "Already have a comm file open";
inline constexpr const char* MsgErrorOpening = "Error opening com port";
inline constexpr const char* MsgNotCommHandle = "File handle is not a comm handle. ";
inline constexpr const char* MsgNoReadThread = "Unable to create Read thread";
inline constexpr const char* MsgNoWriteThread = "Unable to create Write thread";

}  // namespace pelcomm
