package com.quessaro.halvex;

/** The answer of a synchronous native call: a value, or an error code and message. */
public class HalvexResult {
    private Object value;
    private int errorCode;
    private String errorMessage;
    private boolean isError;

    public HalvexResult() {}

    public void handleResult(Object result) {
        value = result;
    }

    public void handleError(int code, String message) {
        isError = true;
        errorCode = code;
        errorMessage = message;
    }

    public boolean isError() {
        return isError;
    }

    public Object getValue() {
        return value;
    }

    public int getErrorCode() {
        return errorCode;
    }

    public String getErrorMessage() {
        return errorMessage;
    }
}
