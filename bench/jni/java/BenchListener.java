import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;

/**
 * The application for the binding's benchmarks: an audio source that fills the frame and answers its length,
 * and a listener that tells the benchmark of each dialog event, synthesis event and synthesis chunk it gets.
 */
public final class BenchListener implements NativeOrv.Listener {
  private byte next = 0;

  /** Counts one delivery (the benchmark registers it). */
  static native void delivered();

  @Override
  public int onNeedAudio(byte[] buffer, int length) {
    buffer[0] = next++;
    buffer[length - 1] = next;
    return length;
  }

  @Override
  public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
    delivered();
  }

  @Override
  public void onTtsEvent(int event, byte[] taskId, int code) {
    delivered();
  }

  @Override
  public void onTtsData(byte[] info, int infoLength, byte[] audio) {
    delivered();
  }
}
