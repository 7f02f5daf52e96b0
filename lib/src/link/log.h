// Frame logging to the Android log (tag "ModuleControl", debug priority). The per-byte lines
// are produced only while the tag is loggable at debug priority (setprop log.tag.ModuleControl D,
// or __android_log_set_minimum_priority in-process); callers ask once per frame.
#pragma once

namespace karvello::log {

// True when the frame lines should be written now.
bool FrameLogEnabled() noexcept;
// True when the secure channel's bytes should be logged too, as they go over the line
// (enciphered): only at verbose priority (setprop log.tag.ModuleControl V), so that the debug
// log stays as it is.
bool WireLogEnabled() noexcept;
// One debug line: fmt with one unsigned value, e.g. "recv = %2X".
void Line(const char* fmt, unsigned value) noexcept;

}  // namespace karvello::log
