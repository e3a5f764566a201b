package com.corvane.xelt.orv.test;

/**
 * Loads the SDK with no NativeOrv on the class path: the library's load hook
 * must clear its failed lookup, so System.load returns normally.
 */
public final class LoadWithoutHost {
  private LoadWithoutHost() {}

  public static void main(String[] args) {
    System.load(System.getProperty("orv.library"));
    System.out.println("loaded without the host class");
    System.exit(0);
  }
}
