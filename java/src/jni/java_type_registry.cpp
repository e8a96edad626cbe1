#include "java/include/jni/java_type_registry.h"

void JavaTypeRegistry::init() {}
void JavaTypeRegistry::destroy(JNIEnv*) {}
std::shared_ptr<JavaValueType> JavaTypeRegistry::addClass(const std::shared_ptr<JavaClass>&) {
    return nullptr;
}
