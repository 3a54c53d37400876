// Constants of the program that several layers share. Plain values; thread-safe.
#pragma once

namespace corvane::core {

// The port of the local service on 127.0.0.1 when no `--port` is given.
inline constexpr int kDefaultPort = 18000;

}  // namespace corvane::core
