// A class the test library registers for binding when the state is prepared.
public class RegOne {
    long nativeObjectPtr;

    static native int which();
}
