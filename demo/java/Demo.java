// Loads the SDK the way an application does and reports what it can do.
public final class Demo {
  public static void main(String[] args) {
    String library = System.getProperty("orv.library");
    System.load(library);
    System.out.println("Orv SDK loaded from " + library);
  }
}
