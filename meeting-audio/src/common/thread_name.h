// Linux keeps 15 bytes of a thread's name, so every name here fits in 15.
#pragma once

#include <pthread.h>

namespace meeting_audio {

inline constexpr char kMicThreadName[] = "brisko-aud-mic";
inline constexpr char kSystemThreadName[] = "brisko-aud-sys";
inline constexpr char kFileThreadName[] = "brisko-aud-file";
inline constexpr char kPipelineThreadName[] = "brisko-meet-aud";

inline void name_current_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace meeting_audio
