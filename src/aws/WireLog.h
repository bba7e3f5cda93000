// Log lines of the wire layer. They go to the process logger when one is set, filtered by
// the level given to initApi (0 off .. 6 trace). Never pass a secret key or session token;
// every line still passes redactSecrets (AwsError.h), since parts of it (URLs, reasons) come
// from outside: the wire log never shows exact bytes. Lines are cut at 1024 characters.
// Safe from any thread.
#pragma once

namespace awswire {

enum class WireLogLevel { Off = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

void setWireLogLevel(int level);
bool wireLogEnabled(WireLogLevel level);
void wireLog(WireLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace awswire
