// Brings glog up for the process: log directory, retention sweep, destinations, initialisation.
#pragma once

#include <cstdint>
#include <string>

// `productName` is UTF-8 (malformed sequences are replaced, not refused) and read up to its first
// NUL. Returns true when glog has been given its destinations and initialised.
bool InitLogging(const char* productName, std::int32_t minFileSeverity,
                 std::uint64_t retentionDays);
bool InitLogging(const std::wstring& productName, std::int32_t minFileSeverity,
                 std::uint64_t retentionDays);
