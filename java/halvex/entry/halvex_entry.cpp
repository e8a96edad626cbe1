// The library's entry points for a Java virtual machine.

#include <jni.h>

#include "java/halvex/halvex_load.h"

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) { return halvexOnLoad(vm); }

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) { halvexOnUnload(); }

}  // extern "C"
