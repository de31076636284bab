package android.graphics;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * Off-device stand-in for the platform bitmap: a width x height picture whose pixels lie in a
 * direct buffer, rows of {@code stride} bytes. Only what the native bitmap access reads is
 * here (size, stride, format and the pixel buffer).
 */
public final class Bitmap {
  /** Pixel formats, numbered as the native bitmap interface numbers them. */
  public enum Config {
    ARGB_8888(1, 4),
    RGB_565(4, 2);

    final int nativeFormat;
    final int bytesPerPixel;

    Config(int nativeFormat, int bytesPerPixel) {
      this.nativeFormat = nativeFormat;
      this.bytesPerPixel = bytesPerPixel;
    }
  }

  private final int width;
  private final int height;
  private final int stride;
  private final int format;
  private final ByteBuffer pixels;

  private Bitmap(int width, int height, int stride, Config config) {
    this.width = width;
    this.height = height;
    this.stride = stride;
    this.format = config.nativeFormat;
    this.pixels = ByteBuffer.allocateDirect(stride * height).order(ByteOrder.nativeOrder());
  }

  /** A bitmap with rows of exactly width pixels. */
  public static Bitmap createBitmap(int width, int height, Config config) {
    return new Bitmap(width, height, width * config.bytesPerPixel, config);
  }

  /** A bitmap whose rows are {@code stride} bytes apart (at least a row's pixels). */
  public static Bitmap createBitmap(int width, int height, int stride, Config config) {
    if (stride < width * config.bytesPerPixel) {
      throw new IllegalArgumentException("stride below the row's pixels");
    }
    return new Bitmap(width, height, stride, config);
  }

  public int getWidth() {
    return width;
  }

  public int getHeight() {
    return height;
  }

  public int getRowBytes() {
    return stride;
  }

  /** The pixel buffer itself (not a copy). */
  public ByteBuffer pixels() {
    return pixels;
  }
}
