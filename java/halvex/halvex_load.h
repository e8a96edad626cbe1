#pragma once

// The work of the library's JNI_OnLoad and JNI_OnUnload: publish and run the binding's main
// object, and stop it. Nothing is thrown; the load always answers JNI 1.8.

#include <jni.h>

inline constexpr jint kJniVersion = 0x10008;

jint halvexOnLoad(JavaVM* vm);
void halvexOnUnload();
