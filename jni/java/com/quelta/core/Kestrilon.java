package com.quelta.core;

import android.graphics.Bitmap;

/**
 * The group-photo library as Java sees it: one native object per burst.
 *
 * <p>An application holds one instance and, per burst, one native object. Every method takes
 * the object id that {@link #createNativeObject} gave out. An id that
 * was deleted, or never given out, is refused with {@link #ERROR_PARAM} and touches nothing.
 * Methods that answer a code return the library's 32-bit result code as an int: 0 is
 * success, a negative value (top bit set) an error; warnings have the 0x10000000 bit set.
 *
 * <p>Order of calls: createNativeObject, initializeNativeObject (or changeMaxNum), start,
 * attach once per JPEG frame, end, then queries, edits and images in any order, optionally
 * clearImages, and deleteNativeObject. A new burst needs a new initialisation. Calls on one
 * object must not overlap. With {@code start(obj, 1)} (delayed mode) attach only queues the
 * JPEG and a worker thread decodes and attaches it; until end only attach, getImageNum,
 * getVersion, end and deleteNativeObject are accepted.
 */
public final class Kestrilon {
  static {
    System.loadLibrary("quelta_kestrilon");
  }

  /** Invalid argument, stale or unknown object id, short or null array, null string. */
  public static final int ERROR_PARAM = 0x80000001;
  /** The call is not allowed in the object's current state. */
  public static final int ERROR_STATE = 0x80000002;
  /** A native allocation failed, or the frame queue is full. */
  public static final int ERROR_MALLOC = 0x80000004;
  /** An operating-system call failed (for example starting the worker thread). */
  public static final int ERROR_SYSTEM = 0xC0000000;

  /** A Java handle on the bridge; each native object it creates is named by its id. */
  public Kestrilon() {}

  /** The library's version text. */
  public native String getVersion();

  /** A new native object; its id, or 0 when it cannot be made. */
  public native int createNativeObject();

  /**
   * Opens the engine for frames of width x height (both even) and previews up to
   * maxOutputWidth x maxOutputHeight; spare is not used.
   */
  public native int initializeNativeObject(int obj, int maxImageNum, int maxFaceNum,
      int width, int height, int spare, int maxOutputWidth, int maxOutputHeight);

  /** Opens the engine again with other frame and face counts, keeping the sizes. */
  public native int changeMaxNum(int obj, int maxImageNum, int maxFaceNum);

  /** Starts a burst; delayed not 0 queues the frames for a worker thread. */
  public native int start(int obj, int delayed);

  /** One JPEG frame of exactly the initialised width x height. */
  public native int attach(int obj, byte[] jpeg);

  /** Ends the burst (in delayed mode after every queued frame is attached). */
  public native int end(int obj);

  /** Frames attached since start. */
  public native int getImageNum(int obj);

  /** Number of persons found; 0 on an error. */
  public native int getFaceNum(int obj);

  /** Number of targets; 0 on an error. */
  public native int getTargetNum(int obj);

  /** {id, x, y, w, h} per target into rects (at least 5 x getTargetNum ints). */
  public native int getTargetRects(int obj, int[] rects);

  /** {id, x, y, w, h} per person (as counted by the last getFaceNum) in one frame. */
  public native int getFaceRects(int obj, int imageIndex, int[] rects);

  /** A default user rectangle {x, y, w, h} around (x, y). */
  public native int getRecommendedRect(int obj, int x, int y, int[] rect);

  /**
   * The frame recommended for person id (1 .. getFaceNum): its index (0 or more), or a
   * negative error code. spare is not used.
   */
  public native int getRecommendedImageIndex(int obj, int spare, int id);

  /** Selects for every person its recommended frame. */
  public native int setBestFace(int obj);

  /** Target id takes its pixels from frame imageIndex. */
  public native int selectTarget(int obj, int id, int imageIndex);

  /** Adds a user rectangle {x, y, w, h}. */
  public native int addTargetRect(int obj, int[] rect);

  /** Moves target id to the rectangle {x, y, w, h}. */
  public native int updateTargetRect(int obj, int id, int[] rect);

  /** Makes frame imageIndex the base frame. */
  public native int setBaseImage(int obj, int imageIndex);

  /** Frame imageIndex scaled to width x height, RGB565 (data at least 3 x width x height). */
  public native int getPreviewImage(int obj, int imageIndex, int width, int height,
      byte[] data);

  /** As getPreviewImage, into an RGB_565 bitmap of width x height; -1 when out of memory. */
  public native int getPreviewImageBitmap(int obj, int imageIndex, int width, int height,
      Bitmap bitmap);

  /** The composed result scaled to width x height, RGB565. */
  public native int getScaledOutputImage(int obj, int width, int height, byte[] data);

  /** As getScaledOutputImage, into an RGB_565 bitmap. */
  public native int getScaledOutputImageBitmap(int obj, int width, int height,
      Bitmap bitmap);

  /** Target id's rectangle cut from frame imageIndex, scaled to width x height, RGB565. */
  public native int getTargetImage(int obj, int id, int imageIndex, int width, int height,
      byte[] data);

  /** As getTargetImage, into an RGB_565 bitmap. */
  public native int getTargetImageBitmap(int obj, int id, int imageIndex, int width,
      int height, Bitmap bitmap);

  /** The full-size result, YUV 4:2:0 semi-planar (Y, then interleaved UV). */
  public native int getImage(int obj, byte[] data);

  /** The full-size result written as a JPEG file. */
  public native int getImageAndSaveJpeg(int obj, String path);

  /** Every attached frame written as prefix + two-digit index + ".jpg". */
  public native int saveInputImages(int obj, String prefix);

  /** Frame index (from 1) as YUV 4:2:0 semi-planar bytes. */
  public native int getRawData(int obj, int index, byte[] data);

  /** The queued JPEG bytes of frame index (from 1) while the queue still holds them. */
  public native int getJpegData(int obj, int index, byte[] data);

  /** Byte count of the queued JPEG of frame index (from 1); 0 when none is held. */
  public native int getJpegSize(int obj, int index);

  /** Releases the decoded frames and queued JPEGs. */
  public native int clearImages(int obj);

  /** Stops the worker if it runs, closes the engine and frees the object. */
  public native void deleteNativeObject(int obj);
}
