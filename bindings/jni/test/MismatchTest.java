/**
 * Initialises a vantrel.dulmora.cache.Qelm that differs from the bridge in its native methods and
 * expects System.loadLibrary, in the class's static initialiser, to fail with an
 * UnsatisfiedLinkError whose message contains args[0].
 */
public final class MismatchTest {
  public static void main(String[] args) throws Exception {
    try {
      Class.forName("vantrel.dulmora.cache.Qelm");
    } catch (UnsatisfiedLinkError e) {
      boolean atLoad = false;
      for (StackTraceElement frame : e.getStackTrace()) {
        atLoad |= frame.getClassName().equals("java.lang.System") && frame.getMethodName().equals("loadLibrary");
      }
      System.out.println(e);
      if (!atLoad || e.getMessage() == null || !e.getMessage().contains(args[0])) {
        e.printStackTrace();
        System.err.println("FAILED: want an UnsatisfiedLinkError from System.loadLibrary containing: " + args[0]);
        System.exit(1);
      }
      return;
    }
    System.err.println("FAILED: the class loaded although it does not match the bridge");
    System.exit(1);
  }
}
