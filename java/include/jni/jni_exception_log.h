#pragma once

// The one report of a pending Java exception: the throwable's text (its toString, its frames and
// its causes) goes to the log as one warning. `logException` writes that text and leaves the
// exception as it found it; `reportPendingException` is the whole report after a failed JNI call
// (log, describe, clear); `CHECK_JNI_EXCEPTION` does the same, writes the caller's text at fatal
// severity (the process goes on) and tells the caller whether an exception was pending.

#include <jni.h>

#include <sstream>

// Writes the throwable's text as one warning; nothing when either argument is null.
void logException(JNIEnv* env, jthrowable throwable);

// When an exception is pending: logs it, describes it, clears it and returns true.
bool reportPendingException(JNIEnv* env);

// True when an exception was pending (it is then logged, described and cleared, and `text`
// written at fatal severity).
bool CHECK_JNI_EXCEPTION(JNIEnv* env, const char* text);

// Causes followed by a dump before it stops; a chain that loops back stops where it repeats.
inline constexpr int kMaxDumpedCauses = 32;

// Appends the throwable's text and its causes' to the stream.
void dumpThrowable(JNIEnv* env, std::ostringstream& out, jthrowable throwable);
