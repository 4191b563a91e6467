import { VIDEO_FORMAT_NAMES } from './convert-logic.js';
import { ffmpegInstallHint, hardwareHint } from './platform.js';

const installHint = ffmpegInstallHint();
const hardware = hardwareHint();

export default function ManualScreen({ toolsIncluded }) {
  return (
    <div className="manual">
      <h2 className="manual__title">How to use Vidmora</h2>
      <p className="manual__intro">
        Vidmora converts video files to MP4 optimized for iPad and macOS (H.264 + AAC) and
        extracts or converts subtitles to WebVTT.
      </p>

      <h3 className="manual__heading">1. Select a video</h3>
      <p className="manual__text">
        On the <strong>Video Converter</strong> tab, drag and drop a video file onto the drop
        zone, or click <strong>Select video file</strong> to choose one. Supported formats:{' '}
        {VIDEO_FORMAT_NAMES.join(', ')}.
      </p>

      <h3 className="manual__heading">2. Choose output folder (optional)</h3>
      <p className="manual__text">
        Click <strong>Select output folder</strong> to pick where the converted file and the
        subtitles are saved. Without a choice they are saved in the same folder as the source
        video.
      </p>

      <h3 className="manual__heading">3. Options</h3>
      <p className="manual__text">
        <strong>Use hardware acceleration (faster)</strong> {'\u2014'} leave this ticked
        {hardware.where} for much faster conversion with {hardware.encoders}.{hardware.fallback}{' '}
        Untick it only if you run into compatibility problems.
      </p>

      <h3 className="manual__heading">4. Start conversion</h3>
      <p className="manual__text">
        Click <strong>Start</strong>. Progress and elapsed time are shown; when it is finished
        you see a success message and the output path. The result is an MP4 file and, when
        available, a WebVTT subtitle file of the same name in the output folder: a video called{' '}
        <code>trip.mkv</code> gives <code>trip.mp4</code> and <code>trip.vtt</code>. A conversion
        never replaces a file: when a file of that name is already there, or another file in the
        list gets it, the result is called <code>trip (2).mp4</code>, then{' '}
        <code>trip (3).mp4</code>, and so on, always the same name for the video and its
        subtitles. <strong>Cancel</strong> stops the conversion and leaves no half-written file
        behind.
      </p>

      <h3 className="manual__heading">5. Several files at once</h3>
      <p className="manual__text">
        Drop several files or a folder (the videos directly inside it), or select several with{' '}
        <strong>Select video file</strong>. They are listed under the drop zone and converted one
        after another, each into the output folder and with the option chosen when it was added,
        so choose those first. A row shows the progress, the elapsed time and, after a few
        seconds, the time left. <strong>Cancel</strong> stops the running file,{' '}
        <strong>Remove</strong> takes a waiting one off the list and <strong>Cancel all</strong>{' '}
        stops everything. A finished row names its MP4 and offers <strong>Show in folder</strong>.
        Files that are not videos, and files already listed for the same folder, are shown with
        the reason and skipped. When the list is done while you work in another window, a
        desktop notification tells you. Closing the window during a conversion asks first.
      </p>

      <h3 className="manual__heading">Share with other devices</h3>
      <p className="manual__text">
        On the <strong>Media Server</strong> tab, click <strong>Select media folder</strong>, choose
        the folder that holds your videos and click <strong>Save</strong>. Then open the address
        shown there in a browser on a phone, tablet or computer of the same network, or scan the
        QR code with a phone&apos;s camera: the page lists the folder and plays its videos, with
        subtitles when a WebVTT file of the same name sits beside a video.
      </p>
      <p className="manual__text">
        Players that look for Bonjour services find Vidmora without the address while the Avahi
        daemon runs; install it once with <code>sudo apt install avahi-daemon</code>. To share
        from a computer without a screen, run the headless server as a user service instead:{' '}
        <code>systemctl --user enable --now vidmora-serve</code>. It serves the folder saved
        here; only one of the two can use the port at a time.
      </p>

      <h3 className="manual__heading">FFmpeg / requirements</h3>
      {toolsIncluded ? (
        <p className="manual__text">
          This build includes <strong>ffmpeg</strong> and <strong>ffprobe</strong>{' '}
          {'\u2014'} no installation needed.
        </p>
      ) : (
        <p className="manual__text">
          This app uses <strong>ffmpeg</strong> to convert video. Install it once {installHint.where}:{' '}
          <code>{installHint.command}</code>.
        </p>
      )}
    </div>
  );
}
