import android.graphics.Bitmap;
import com.quelta.core.Kestrilon;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.IntSupplier;
import javax.imageio.ImageIO;

/**
 * Drives the bridge from Java over one real burst, once with immediate and once with delayed
 * attach, compares the two runs byte for byte, reads the files it wrote back with ImageIO, and
 * runs the table of misuses. Prints one line per failed check and "jni: N passed, M failed".
 *
 * <p>Arguments: the burst directory (frame_NN.jpg), a scratch directory for the files written.
 */
public final class KestrilonHarness {
  private static final Kestrilon K = new Kestrilon();
  private static final int OK = 0;
  private static final int PARAM = Kestrilon.ERROR_PARAM;
  private static final int STATE = Kestrilon.ERROR_STATE;
  private static final int MALLOC = Kestrilon.ERROR_MALLOC;
  private static final int MAX_FACES = 5;
  /**
   * Result against its base frame, dB: the pasted targets are a small part of the frame (30.3
   * dB luma, 44.8 dB chroma on the three-person burst).
   */
  private static final double MIN_BASE_PSNR = 25.0;

  private int passed;
  private int failed;

  private void check(boolean ok, String what) {
    if (ok) {
      passed++;
    } else {
      failed++;
      System.out.println("FAILED: " + what);
    }
  }

  private void checkCode(int actual, int expected, String what) {
    check(actual == expected,
        what + String.format(": 0x%08x, expected 0x%08x", actual, expected));
  }

  /** A code that is not an error (success or a warning). */
  private void checkNotError(int actual, String what) {
    check(actual >= 0, what + String.format(": 0x%08x", actual));
  }

  /** What one run over the burst gave, for comparing the two modes. */
  static final class Run {
    int imageNum;
    int faceNum;
    int targetNum;
    int[] targetRects;
    int[] faceRects;
    int[] recommended;
    byte[] output;
    byte[] outputJpeg;
    List<byte[]> inputJpegs = new ArrayList<>();
    List<byte[]> raw = new ArrayList<>();
    byte[] preview;
    byte[] scaledOutput;
    byte[] targetImage;
  }

  private final List<byte[]> frames = new ArrayList<>();
  private int width;
  private int height;
  private Path scratch;

  private static boolean equalPrefix(byte[] a, byte[] b, int n) {
    return Arrays.equals(a, 0, n, b, 0, n);
  }

  /** The bitmap's rows without the padding past 2 x width bytes. */
  private static byte[] bitmapBytes(Bitmap bitmap) {
    int w = bitmap.getWidth();
    int h = bitmap.getHeight();
    byte[] out = new byte[2 * w * h];
    ByteBuffer pixels = bitmap.pixels().duplicate();
    for (int y = 0; y < h; y++) {
      pixels.position(y * bitmap.getRowBytes());
      pixels.get(out, y * 2 * w, 2 * w);
    }
    return out;
  }

  private static double psnr(byte[] a, byte[] b, int from, int to) {
    double sum = 0;
    for (int i = from; i < to; i++) {
      double d = (a[i] & 0xFF) - (b[i] & 0xFF);
      sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * Math.log10(255.0 * 255.0 * (to - from) / sum);
  }

  private static boolean allZero(byte[] data, int from, int to) {
    for (int i = from; i < to; i++) {
      if (data[i] != 0) {
        return false;
      }
    }
    return true;
  }

  private Run runBurst(int delayed, String tag) throws IOException {
    Run run = new Run();
    int n = frames.size();
    int obj = K.createNativeObject();
    check(obj != 0, tag + " createNativeObject");
    int previewW = width / 2;
    int previewH = height / 2;
    checkCode(K.initializeNativeObject(obj, n, MAX_FACES, width, height, 0, previewW,
        previewH), OK, tag + " initializeNativeObject");
    checkCode(K.start(obj, delayed), OK, tag + " start");
    long attachNanos = 0;
    for (int i = 0; i < n; i++) {
      long t0 = System.nanoTime();
      int rc = K.attach(obj, frames.get(i));
      attachNanos += System.nanoTime() - t0;
      checkNotError(rc, tag + " attach " + i);
      if (delayed != 0) {
        // While the worker runs only attach, getImageNum, getVersion, end and delete are served.
        int num = K.getImageNum(obj);
        check(num >= 0 && num <= i + 1, tag + " getImageNum while queueing: " + num);
        check(K.getVersion() != null, tag + " getVersion while the worker runs");
      }
    }
    if (delayed != 0) {
      checkCode(K.start(obj, 1), STATE, tag + " second start while running");
      checkCode(K.initializeNativeObject(obj, n, MAX_FACES, width, height, 0, previewW,
          previewH), STATE, tag + " initialize while running");
      checkCode(K.setBestFace(obj), STATE, tag + " setBestFace while running");
      checkCode(K.getRawData(obj, 1, new byte[width * height * 2]), STATE,
          tag + " getRawData while running");
      checkCode(K.clearImages(obj), STATE, tag + " clearImages while running");
      checkCode(K.saveInputImages(obj, scratch.resolve("x").toString()), STATE,
          tag + " saveInputImages while running");
      check(K.getFaceNum(obj) == 0, tag + " getFaceNum while running answers 0");
      checkCode(K.attach(obj, frames.get(0)), MALLOC, tag + " attach beyond maxImageNum");
    } else {
      checkCode(K.attach(obj, frames.get(0)), MALLOC, tag + " attach beyond maxImageNum");
    }
    long t0 = System.nanoTime();
    checkCode(K.end(obj), OK, tag + " end");
    System.out.printf("%s: attach calls %.1f ms per frame, end %.1f ms%n", tag,
        attachNanos / 1e6 / n, (System.nanoTime() - t0) / 1e6);
    run.imageNum = K.getImageNum(obj);
    checkCode(run.imageNum, n, tag + " getImageNum after end");
    checkCode(K.end(obj), STATE, tag + " second end");
    checkCode(K.start(obj, delayed), STATE, tag + " start after end");

    // getFaceRects before getFaceNum writes nothing.
    int[] untouched = new int[5 * MAX_FACES];
    Arrays.fill(untouched, 7);
    checkCode(K.getFaceRects(obj, 0, untouched), OK, tag + " getFaceRects before getFaceNum");
    check(Arrays.stream(untouched).allMatch(v -> v == 7), tag + " nothing written before getFaceNum");

    run.faceNum = K.getFaceNum(obj);
    check(run.faceNum >= 1 && run.faceNum <= MAX_FACES, tag + " persons found: " + run.faceNum);
    System.out.println(tag + ": " + run.imageNum + " frames attached, " + run.faceNum + " persons");
    run.targetNum = K.getTargetNum(obj);
    checkCode(run.targetNum, run.faceNum, tag + " one face target per person");
    run.targetRects = new int[5 * run.targetNum];
    checkCode(K.getTargetRects(obj, run.targetRects), OK, tag + " getTargetRects");
    for (int t = 0; t < run.targetNum; t++) {
      int x = run.targetRects[5 * t + 1];
      int y = run.targetRects[5 * t + 2];
      int w = run.targetRects[5 * t + 3];
      int h = run.targetRects[5 * t + 4];
      check(run.targetRects[5 * t] == t + 1 && w > 0 && h > 0 && x >= 0 && y >= 0
          && x + w <= width && y + h <= height, tag + " target rect " + t + " inside the frame");
    }
    checkCode(K.getTargetRects(obj, new int[5 * run.targetNum - 1]), PARAM,
        tag + " getTargetRects short array");
    run.faceRects = new int[5 * run.faceNum * n];
    for (int f = 0; f < n; f++) {
      int[] rects = new int[5 * run.faceNum];
      checkCode(K.getFaceRects(obj, f, rects), OK, tag + " getFaceRects frame " + f);
      System.arraycopy(rects, 0, run.faceRects, 5 * run.faceNum * f, rects.length);
    }
    checkCode(K.getFaceRects(obj, 0, new int[5 * run.faceNum - 1]), PARAM,
        tag + " getFaceRects short array");

    int[] rect = new int[4];
    checkCode(K.getRecommendedRect(obj, width / 2, height / 2, rect), OK,
        tag + " getRecommendedRect");
    check(rect[2] > 1 && rect[3] > 1 && rect[0] >= 0 && rect[1] >= 0,
        tag + " recommended rect has a size");
    checkCode(K.getRecommendedRect(obj, width, height / 2, rect), PARAM,
        tag + " getRecommendedRect outside the frame");
    run.recommended = new int[run.faceNum];
    for (int p = 1; p <= run.faceNum; p++) {
      run.recommended[p - 1] = K.getRecommendedImageIndex(obj, 0, p);
      check(run.recommended[p - 1] >= 0 && run.recommended[p - 1] < n,
          tag + " recommended frame of person " + p + ": " + run.recommended[p - 1]);
    }
    checkCode(K.getRecommendedImageIndex(obj, 0, 0), PARAM,
        tag + " getRecommendedImageIndex of person 0");
    checkCode(K.getRecommendedImageIndex(obj, 0, run.faceNum + 1), PARAM,
        tag + " getRecommendedImageIndex of no person");
    checkCode(K.setBestFace(obj), OK, tag + " setBestFace");
    checkCode(K.selectTarget(obj, 1, n - 1), OK, tag + " selectTarget");
    checkCode(K.selectTarget(obj, 1, n), PARAM, tag + " selectTarget of no frame");

    // A user rectangle in the frame's top-left quarter, then moved.
    int[] user = {8, 8, width / 4, height / 4};
    checkCode(K.addTargetRect(obj, user), OK, tag + " addTargetRect");
    checkCode(K.getTargetNum(obj), run.faceNum + 1, tag + " user target counted");
    int userId = run.faceNum + 1;
    checkCode(K.updateTargetRect(obj, userId, new int[] {10, 12, width / 4, height / 4}),
        OK, tag + " updateTargetRect");
    checkCode(K.selectTarget(obj, userId, n / 2), OK, tag + " selectTarget user rect");
    checkCode(K.addTargetRect(obj, new int[] {width - 4, 0, 8, 8}), PARAM,
        tag + " addTargetRect past the frame");
    checkCode(K.addTargetRect(obj, new int[] {0x7FFFFFF0, 0, 0x7FFFFFF0, 8}), PARAM,
        tag + " addTargetRect whose right overflows");
    checkCode(K.setBaseImage(obj, 1), OK, tag + " setBaseImage");
    checkCode(K.setBaseImage(obj, n), PARAM, tag + " setBaseImage of no frame");
    checkCode(K.setBestFace(obj), OK, tag + " setBestFace on the new base");
    checkCode(K.selectTarget(obj, userId, 0), OK, tag + " user rect from frame 0");
    int[] rectsAfter = new int[5 * K.getTargetNum(obj)];
    checkCode(K.getTargetRects(obj, rectsAfter), OK, tag + " getTargetRects after edits");
    run.targetRects = rectsAfter;

    // Previews into arrays and bitmaps: the same pixels either way.
    int pw = previewW & ~1;
    int ph = previewH & ~1;
    run.preview = new byte[3 * pw * ph];
    checkCode(K.getPreviewImage(obj, 0, pw, ph, run.preview), OK, tag + " getPreviewImage");
    check(!allZero(run.preview, 0, 2 * pw * ph), tag + " preview has pixels");
    check(allZero(run.preview, 2 * pw * ph, 3 * pw * ph), tag + " preview fills two bytes a pixel");
    Bitmap bitmap = Bitmap.createBitmap(pw, ph, Bitmap.Config.RGB_565);
    checkCode(K.getPreviewImageBitmap(obj, 0, pw, ph, bitmap), OK,
        tag + " getPreviewImageBitmap");
    check(equalPrefix(bitmapBytes(bitmap), run.preview, 2 * pw * ph), tag + " bitmap = array preview");
    Bitmap padded = Bitmap.createBitmap(pw, ph, 2 * pw + 12, Bitmap.Config.RGB_565);
    checkCode(K.getPreviewImageBitmap(obj, 0, pw, ph, padded), OK,
        tag + " preview into a bitmap with padded rows");
    check(equalPrefix(bitmapBytes(padded), run.preview, 2 * pw * ph),
        tag + " padded bitmap = array preview");

    run.scaledOutput = new byte[3 * pw * ph];
    checkCode(K.getScaledOutputImage(obj, pw, ph, run.scaledOutput), OK,
        tag + " getScaledOutputImage");
    checkCode(K.getScaledOutputImageBitmap(obj, pw, ph, bitmap), OK,
        tag + " getScaledOutputImageBitmap");
    check(equalPrefix(bitmapBytes(bitmap), run.scaledOutput, 2 * pw * ph),
        tag + " output bitmap = array");

    int tw = 64;
    int th = 64;
    run.targetImage = new byte[3 * tw * th];
    checkCode(K.getTargetImage(obj, 1, 0, tw, th, run.targetImage), OK,
        tag + " getTargetImage");
    Bitmap targetBitmap = Bitmap.createBitmap(tw, th, Bitmap.Config.RGB_565);
    checkCode(K.getTargetImageBitmap(obj, 1, 0, tw, th, targetBitmap), OK,
        tag + " getTargetImageBitmap");
    check(equalPrefix(bitmapBytes(targetBitmap), run.targetImage, 2 * tw * th),
        tag + " target bitmap = array");

    // The full-size result, in memory and as a file.
    run.output = new byte[3 * width * height];
    checkCode(K.getImage(obj, run.output), OK, tag + " getImage");
    check(!allZero(run.output, 0, width * height), tag + " result has pixels");
    Path outFile = scratch.resolve(tag + "_output.jpg");
    checkCode(K.getImageAndSaveJpeg(obj, outFile.toString()), OK,
        tag + " getImageAndSaveJpeg");
    check(Files.exists(outFile), tag + " output file written");
    if (Files.exists(outFile)) {
      run.outputJpeg = Files.readAllBytes(outFile);
      checkImageIo(outFile, tag + " output file");
    }

    String prefix = scratch.resolve(tag + "_in").toString();
    checkCode(K.saveInputImages(obj, prefix), OK, tag + " saveInputImages");
    for (int i = 0; i < n; i++) {
      Path in = Path.of(String.format("%s%02d.jpg", prefix, i));
      check(Files.exists(in), tag + " input file " + in.getFileName());
      if (Files.exists(in)) {
        run.inputJpegs.add(Files.readAllBytes(in));
        checkImageIo(in, tag + " input file " + i);
      }
    }
    for (int i = 1; i <= n; i++) {
      byte[] raw = new byte[width * height * 3 / 2];
      checkCode(K.getRawData(obj, i, raw), OK, tag + " getRawData " + i);
      run.raw.add(raw);
      // Once decoded, a frame's JPEG is no longer held.
      checkCode(K.getJpegData(obj, i, new byte[1 << 20]), PARAM, tag + " getJpegData " + i);
      checkCode(K.getJpegSize(obj, i), 0, tag + " getJpegSize " + i);
    }
    // The result is the base frame (frame 1 since setBaseImage) with the targets pasted in:
    // most of it stays that frame's pixels, luma and chroma in their planes.
    int luma = width * height;
    double lumaPsnr = psnr(run.output, run.raw.get(1), 0, luma);
    double chromaPsnr = psnr(run.output, run.raw.get(1), luma, luma + luma / 2);
    System.out.printf("%s: result against its base frame: luma %.1f dB, chroma %.1f dB%n", tag,
        lumaPsnr, chromaPsnr);
    check(lumaPsnr > MIN_BASE_PSNR && chromaPsnr > MIN_BASE_PSNR,
        tag + " result is its base frame outside the targets");
    checkCode(K.getRawData(obj, 0, new byte[width * height * 2]), PARAM,
        tag + " getRawData index 0");
    checkCode(K.getRawData(obj, n + 1, new byte[width * height * 2]), PARAM,
        tag + " getRawData past the frames");
    checkCode(K.getRawData(obj, 1, new byte[width * height * 3 / 2 - 1]), PARAM,
        tag + " getRawData short array");

    checkCode(K.clearImages(obj), OK, tag + " clearImages");
    checkCode(K.getImageNum(obj), 0, tag + " no frames after clearImages");
    checkCode(K.getRawData(obj, 1, new byte[width * height * 2]), PARAM,
        tag + " getRawData after clearImages");
    K.deleteNativeObject(obj);
    checkCode(K.getImage(obj, new byte[3 * width * height]), PARAM,
        tag + " getImage after delete");
    return run;
  }

  private void checkImageIo(Path file, String what) throws IOException {
    BufferedImage image = ImageIO.read(file.toFile());
    check(image != null && image.getWidth() == width && image.getHeight() == height,
        what + " read back by ImageIO at " + width + "x" + height);
  }

  private void compareRuns(Run a, Run b) {
    check(a.imageNum == b.imageNum && a.faceNum == b.faceNum, "same counts in both modes");
    check(Arrays.equals(a.targetRects, b.targetRects), "same target rects in both modes");
    check(Arrays.equals(a.faceRects, b.faceRects), "same face rects in both modes");
    check(Arrays.equals(a.recommended, b.recommended), "same recommended frames in both modes");
    check(Arrays.equals(a.output, b.output), "same result in both modes");
    check(Arrays.equals(a.outputJpeg, b.outputJpeg), "same result file in both modes");
    check(Arrays.equals(a.preview, b.preview), "same preview in both modes");
    check(Arrays.equals(a.scaledOutput, b.scaledOutput), "same scaled result in both modes");
    check(Arrays.equals(a.targetImage, b.targetImage), "same target image in both modes");
    for (int i = 0; i < a.raw.size() && i < b.raw.size(); i++) {
      check(Arrays.equals(a.raw.get(i), b.raw.get(i)), "same raw frame " + i + " in both modes");
    }
    check(a.inputJpegs.size() == b.inputJpegs.size(), "same input files in both modes");
    for (int i = 0; i < a.inputJpegs.size() && i < b.inputJpegs.size(); i++) {
      check(Arrays.equals(a.inputJpegs.get(i), b.inputJpegs.get(i)),
          "same input file " + i + " in both modes");
    }
  }

  /** One misuse: what is called, and the code it must answer. */
  private record Misuse(String name, IntSupplier call, int expected) {}

  private void misuseTable() {
    int stale = K.createNativeObject();
    K.deleteNativeObject(stale);
    K.deleteNativeObject(stale); // deleting twice touches nothing
    int fresh = K.createNativeObject(); // created, never initialised
    int ready = K.createNativeObject(); // initialised, not started
    checkCode(K.initializeNativeObject(ready, 2, MAX_FACES, width, height, 0, width / 2,
        height / 2), OK, "misuse: initialise");
    byte[] jpeg = frames.get(0);
    byte[] big = new byte[3 * width * height];
    int[] ints = new int[64];
    Bitmap bitmap = Bitmap.createBitmap(32, 32, Bitmap.Config.RGB_565);
    Bitmap argb = Bitmap.createBitmap(32, 32, Bitmap.Config.ARGB_8888);
    Bitmap small = Bitmap.createBitmap(30, 32, Bitmap.Config.RGB_565);
    String path = scratch.resolve("misuse.jpg").toString();
    String longPrefix = scratch.resolve("p".repeat(600)).toString();

    List<Misuse> table = new ArrayList<>();
    for (int id : new int[] {stale, 0, -1, 0x7FFFFFFF, (stale & ~0xFF) | 0xFF, stale & ~0xFF}) {
      String s = String.format("id 0x%08x: ", id);
      table.add(new Misuse(s + "initialize",
          () -> K.initializeNativeObject(id, 2, 1, 64, 64, 0, 32, 32), PARAM));
      table.add(new Misuse(s + "changeMaxNum", () -> K.changeMaxNum(id, 2, 1), PARAM));
      table.add(new Misuse(s + "start", () -> K.start(id, 1), PARAM));
      table.add(new Misuse(s + "attach", () -> K.attach(id, jpeg), PARAM));
      table.add(new Misuse(s + "end", () -> K.end(id), PARAM));
      table.add(new Misuse(s + "getImageNum", () -> K.getImageNum(id), 0));
      table.add(new Misuse(s + "getFaceNum", () -> K.getFaceNum(id), 0));
      table.add(new Misuse(s + "getTargetNum", () -> K.getTargetNum(id), 0));
      table.add(new Misuse(s + "getTargetRects", () -> K.getTargetRects(id, ints), PARAM));
      table.add(new Misuse(s + "setBestFace", () -> K.setBestFace(id), PARAM));
      table.add(new Misuse(s + "getImage", () -> K.getImage(id, big), PARAM));
      table.add(new Misuse(s + "bitmap", () -> K.getScaledOutputImageBitmap(id, 32, 32,
          bitmap), PARAM));
      table.add(new Misuse(s + "saveInputImages", () -> K.saveInputImages(id, path),
          PARAM));
      table.add(new Misuse(s + "getJpegSize", () -> K.getJpegSize(id, 1), 0));
      table.add(new Misuse(s + "clearImages", () -> K.clearImages(id), PARAM));
    }
    // Wrong state: no engine yet, or not yet started or ended.
    table.add(new Misuse("no engine: start", () -> K.start(fresh, 0), STATE));
    table.add(new Misuse("no engine: attach", () -> K.attach(fresh, jpeg), STATE));
    table.add(new Misuse("no engine: end", () -> K.end(fresh), STATE));
    table.add(new Misuse("no engine: changeMaxNum", () -> K.changeMaxNum(fresh, 2, 1),
        STATE));
    table.add(new Misuse("no engine: getImage", () -> K.getImage(fresh, big), STATE));
    table.add(new Misuse("no engine: setBestFace", () -> K.setBestFace(fresh), STATE));
    table.add(new Misuse("not started: attach", () -> K.attach(ready, jpeg), STATE));
    table.add(new Misuse("not started: end", () -> K.end(ready), STATE));
    table.add(new Misuse("not ended: getImage", () -> K.getImage(ready, big), STATE));
    table.add(new Misuse("not ended: setBestFace", () -> K.setBestFace(ready), STATE));
    table.add(new Misuse("not ended: getTargetRects",
        () -> K.getTargetRects(ready, ints), 0)); // the list query fails: nothing written
    table.add(new Misuse("not ended: getImageAndSaveJpeg",
        () -> K.getImageAndSaveJpeg(ready, path), STATE));
    // Null arrays and strings.
    table.add(new Misuse("null jpeg", () -> K.attach(ready, null), PARAM));
    table.add(new Misuse("null rects", () -> K.getTargetRects(ready, null), PARAM));
    table.add(new Misuse("null image array", () -> K.getImage(ready, null), PARAM));
    table.add(new Misuse("null path", () -> K.getImageAndSaveJpeg(ready, null), PARAM));
    table.add(new Misuse("null prefix", () -> K.saveInputImages(ready, null), PARAM));
    table.add(new Misuse("null raw array", () -> K.getRawData(ready, 1, null), PARAM));
    table.add(new Misuse("null jpeg array", () -> K.getJpegData(ready, 1, null), PARAM));
    // Odd and impossible sizes.
    int[][] badInit = {{2, 1, 63, 64}, {2, 1, 64, 63}, {2, 1, 0, 64}, {2, 1, -64, 64},
        {0, 1, 64, 64}, {-1, 1, 64, 64}};
    for (int[] b : badInit) {
      table.add(new Misuse("initialise " + Arrays.toString(b),
          () -> K.initializeNativeObject(fresh, b[0], b[1], b[2], b[3], 0, 32, 32),
          PARAM));
    }
    // A failed initialisation leaves no engine behind: later calls answer "not ready".
    table.add(new Misuse("initialise with 11 faces",
        () -> K.initializeNativeObject(fresh, 2, 11, width, height, 0, 32, 32), PARAM));
    table.add(new Misuse("after it: start", () -> K.start(fresh, 0), STATE));
    table.add(new Misuse("initialise without a preview size",
        () -> K.initializeNativeObject(fresh, 2, 1, width, height, 0, 0, 32), MALLOC));
    table.add(new Misuse("after it: getImage", () -> K.getImage(fresh, big), STATE));
    table.add(new Misuse("after it: changeMaxNum keeps no size of its own",
        () -> K.changeMaxNum(fresh, 2, 1), STATE));
    table.add(new Misuse("a prefix too long for a file name",
        () -> K.saveInputImages(ready, longPrefix), OK)); // no frames: nothing to write
    table.add(new Misuse("re-initialise a ready object with 11 faces",
        () -> K.initializeNativeObject(ready, 2, 11, width, height, 0, 32, 32), PARAM));
    table.add(new Misuse("after it: attach", () -> K.attach(ready, jpeg), STATE));
    table.add(new Misuse("after it: end", () -> K.end(ready), STATE));
    table.add(new Misuse("stale id: deleteNativeObject", () -> {
      K.deleteNativeObject(stale);
      return 0;
    }, 0));

    for (Misuse m : table) {
      int rc;
      try {
        rc = m.call().getAsInt();
      } catch (RuntimeException e) {
        check(false, "misuse " + m.name() + " threw " + e);
        continue;
      }
      checkCode(rc, m.expected(), "misuse " + m.name());
    }
    check(!Files.exists(Path.of(path)), "misuse: no file written by refused calls");
    // The objects that were refused are still usable.
    checkCode(K.initializeNativeObject(fresh, 2, MAX_FACES, width, height, 0, width / 2,
        height / 2), OK, "misuse: the refused object initialises afterwards");
    K.deleteNativeObject(fresh);
    K.deleteNativeObject(ready);
  }

  /** Ended burst of two frames: array lengths, bitmaps that do not fit, long names. */
  private void endedMisuses() {
    int obj = K.createNativeObject();
    int pw = (width / 2) & ~1;
    int ph = (height / 2) & ~1;
    checkCode(K.initializeNativeObject(obj, 2, MAX_FACES, width, height, 0, pw, ph), OK,
        "ended: initialise");
    checkCode(K.start(obj, 0), OK, "ended: start");
    // A JPEG of another size is not a frame of this burst.
    // Cut inside the headers: the codec decodes what it can of cut entropy data.
    byte[] truncated = Arrays.copyOf(frames.get(0), 120);
    checkCode(K.attach(obj, truncated), MALLOC, "ended: a truncated JPEG is refused");
    checkCode(K.attach(obj, new byte[0]), PARAM, "ended: an empty JPEG is refused");
    checkCode(K.getImageNum(obj), 0, "ended: refused frames are not counted");
    checkNotError(K.attach(obj, frames.get(0)), "ended: attach 0");
    checkNotError(K.attach(obj, frames.get(1)), "ended: attach 1");
    checkCode(K.end(obj), OK, "ended: end");
    K.getFaceNum(obj);
    Bitmap argb = Bitmap.createBitmap(pw, ph, Bitmap.Config.ARGB_8888);
    Bitmap narrow = Bitmap.createBitmap(pw - 2, ph, Bitmap.Config.RGB_565);
    Bitmap right = Bitmap.createBitmap(pw, ph, Bitmap.Config.RGB_565);
    Misuse[] table = {
        new Misuse("short preview array",
            () -> K.getPreviewImage(obj, 0, pw, ph, new byte[3 * pw * ph - 1]), PARAM),
        new Misuse("short output array",
            () -> K.getScaledOutputImage(obj, pw, ph, new byte[3 * pw * ph - 1]), PARAM),
        new Misuse("short target array",
            () -> K.getTargetImage(obj, 1, 0, 16, 16, new byte[3 * 16 * 16 - 1]), PARAM),
        new Misuse("negative preview size",
            () -> K.getPreviewImage(obj, 0, -pw, ph, new byte[16]), PARAM),
        new Misuse("preview size whose bytes overflow an int",
            () -> K.getPreviewImage(obj, 0, 0x10000, 0x10000, new byte[16]), PARAM),
        new Misuse("preview larger than the maximum",
            () -> K.getPreviewImage(obj, 0, pw + 2, ph, new byte[3 * (pw + 2) * ph]),
            PARAM),
        new Misuse("short image array",
            () -> K.getImage(obj, new byte[3 * width * height - 1]), PARAM),
        new Misuse("null image array", () -> K.getImage(obj, null), PARAM),
        new Misuse("null path", () -> K.getImageAndSaveJpeg(obj, null), PARAM),
        new Misuse("path too long",
            () -> K.getImageAndSaveJpeg(obj, scratch.resolve("q".repeat(200)).resolve(
                "r".repeat(200)).resolve("s".repeat(200)).toString()), PARAM),
        new Misuse("prefix too long",
            () -> K.saveInputImages(obj, scratch.resolve("q".repeat(200)).resolve(
                "r".repeat(200)).resolve("s".repeat(200)).toString()), PARAM),
        new Misuse("null bitmap", () -> K.getPreviewImageBitmap(obj, 0, pw, ph, null),
            PARAM),
        new Misuse("ARGB_8888 bitmap",
            () -> K.getPreviewImageBitmap(obj, 0, pw, ph, argb), PARAM),
        new Misuse("bitmap narrower than the preview",
            () -> K.getScaledOutputImageBitmap(obj, pw, ph, narrow), PARAM),
        new Misuse("bitmap of another size",
            () -> K.getTargetImageBitmap(obj, 1, 0, pw - 2, ph, right), PARAM),
        new Misuse("null target rects", () -> K.getTargetRects(obj, null), PARAM),
        new Misuse("null face rects", () -> K.getFaceRects(obj, 0, null), PARAM),
        new Misuse("null recommended rect",
            () -> K.getRecommendedRect(obj, 10, 10, null), PARAM),
        new Misuse("short recommended rect",
            () -> K.getRecommendedRect(obj, 10, 10, new int[3]), PARAM),
        new Misuse("null add rect", () -> K.addTargetRect(obj, null), PARAM),
        new Misuse("short add rect", () -> K.addTargetRect(obj, new int[3]), PARAM),
        new Misuse("short update rect",
            () -> K.updateTargetRect(obj, 1, new int[3]), PARAM),
        new Misuse("update of no target",
            () -> K.updateTargetRect(obj, 99, new int[] {0, 0, 8, 8}), PARAM),
        new Misuse("select of no target", () -> K.selectTarget(obj, 99, 0), PARAM),
        new Misuse("raw frame index 3 of 2",
            () -> K.getRawData(obj, 3, new byte[3 * width * height]), PARAM),
        new Misuse("jpeg size of no frame", () -> K.getJpegSize(obj, -1), 0),
        new Misuse("changeMaxNum after end: a new engine", () -> K.changeMaxNum(obj, 0,
            MAX_FACES), OK),
        new Misuse("after changeMaxNum: start", () -> K.start(obj, 0), OK),
        new Misuse("after changeMaxNum: the preview size is kept",
            () -> K.getImageNum(obj), 0),
    };
    for (Misuse m : table) {
      checkCode(m.call().getAsInt(), m.expected(), "ended misuse: " + m.name());
    }
    // changeMaxNum with a count below 1 makes room for two frames.
    checkNotError(K.attach(obj, frames.get(0)), "after changeMaxNum: attach 0");
    checkNotError(K.attach(obj, frames.get(1)), "after changeMaxNum: attach 1");
    checkCode(K.attach(obj, frames.get(1)), MALLOC, "after changeMaxNum: two frames");
    checkCode(K.end(obj), OK, "after changeMaxNum: end");
    byte[] preview = new byte[3 * pw * ph];
    checkCode(K.getPreviewImage(obj, 0, pw, ph, preview), OK,
        "after changeMaxNum: previews of the initialised maximum size");
    K.deleteNativeObject(obj);
  }

  /** Delete with the worker still running: it drains, stops and everything is freed. */
  private void deleteWhileRunning() {
    int obj = K.createNativeObject();
    checkCode(K.initializeNativeObject(obj, 3, MAX_FACES, width, height, 0, 64, 64), OK,
        "delete while running: initialise");
    checkCode(K.start(obj, 1), OK, "delete while running: start");
    for (int i = 0; i < 3; i++) {
      checkCode(K.attach(obj, frames.get(i)), OK, "delete while running: queue " + i);
    }
    K.deleteNativeObject(obj);
    checkCode(K.getImageNum(obj), 0, "delete while running: id refused afterwards");
  }

  public static void main(String[] args) throws IOException {
    if (args.length < 2) {
      System.out.println("usage: KestrilonHarness <burst directory> <scratch directory>");
      System.exit(2);
    }
    KestrilonHarness h = new KestrilonHarness();
    Path burst = Path.of(args[0]);
    h.scratch = Path.of(args[1]);
    Files.createDirectories(h.scratch);
    for (int i = 0; ; i++) {
      Path f = burst.resolve(String.format("frame_%02d.jpg", i));
      if (!Files.exists(f)) {
        break;
      }
      h.frames.add(Files.readAllBytes(f));
    }
    BufferedImage first = ImageIO.read(burst.resolve("frame_00.jpg").toFile());
    h.width = first.getWidth();
    h.height = first.getHeight();
    System.out.println("burst " + burst.getFileName() + ": " + h.frames.size() + " frames of "
        + h.width + "x" + h.height);

    h.check("Quelta Kestrilon Ver.1.0.0 KARVEL 2013/09/18".equals(K.getVersion()),
        "getVersion");
    Run immediate = h.runBurst(0, "immediate");
    Run delayed = h.runBurst(1, "delayed");
    h.compareRuns(immediate, delayed);
    h.misuseTable();
    h.endedMisuses();
    h.deleteWhileRunning();
    System.out.println("jni: " + h.passed + " passed, " + h.failed + " failed");
    System.exit(h.failed == 0 ? 0 : 1);
  }
}
