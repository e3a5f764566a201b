import com.corvane.xelt.orv.NativeOrv;

/** The application's audio source for the need-audio benchmark: fills the frame and answers its length. */
public final class BenchListener implements NativeOrv.Listener {
  private byte next = 0;

  @Override
  public int onNeedAudio(byte[] buffer, int length) {
    buffer[0] = next++;
    buffer[length - 1] = next;
    return length;
  }
}
