// A class the test library registers for binding when the state is prepared.
public class RegThree {
    long nativeObjectPtr;

    static native int which();
}
