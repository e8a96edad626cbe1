package com.quessaro.halvex;

// A future class without "handleError": binding it must fail.
public class HalvexFuture {
    public HalvexFuture() {}

    public void handleResult(Object result) {}
}
