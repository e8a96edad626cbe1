// A class the test library registers for binding when the state is prepared.
public class RegTwo {
    long nativeObjectPtr;

    static native int which();
}
