#pragma once
// The line-error words of the platform: the error word's bits as
// ClearCommError reports them, and the event WaitCommEvent completes with.

namespace pelcomm::os {

inline constexpr unsigned CE_RXOVER = 0x0001;
inline constexpr unsigned CE_OVERRUN = 0x0002;
inline constexpr unsigned CE_RXPARITY = 0x0004;
inline constexpr unsigned CE_FRAME = 0x0008;
inline constexpr unsigned CE_BREAK = 0x0010;

inline constexpr unsigned EV_ERR = 0x0080;

}  // namespace pelcomm::os
