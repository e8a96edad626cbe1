package com.quessaro.halvex;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The answer of an asynchronous native call, completed once from a native thread with a value
 * (or null) or with an error code and message. A second completion is refused with an
 * {@link IllegalStateException}.
 */
public class HalvexFuture {
    private final CountDownLatch done = new CountDownLatch(1);
    private volatile Object value;
    private volatile int errorCode;
    private volatile String errorMessage;
    private volatile boolean completed;

    public HalvexFuture() {}

    public synchronized void handleResult(Object result) {
        complete();
        value = result;
        done.countDown();
    }

    public synchronized void handleError(int code, String message) {
        complete();
        errorCode = code;
        errorMessage = message;
        done.countDown();
    }

    private void complete() {
        if (completed) {
            throw new IllegalStateException("HalvexFuture completed twice");
        }
        completed = true;
    }

    /** Waits for the completion; false when it did not come in time. */
    public boolean await(long timeout, TimeUnit unit) throws InterruptedException {
        return done.await(timeout, unit);
    }

    public boolean isDone() {
        return done.getCount() == 0;
    }

    /** The value; throws {@link HalvexException} when the future completed with an error. */
    public Object get() throws InterruptedException {
        done.await();
        if (errorCode != 0 || errorMessage != null) {
            throw new HalvexException(errorCode, errorMessage);
        }
        return value;
    }

    public int getErrorCode() {
        return errorCode;
    }

    public String getErrorMessage() {
        return errorMessage;
    }

    public Object getValue() {
        return value;
    }
}
