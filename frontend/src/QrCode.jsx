import { useMemo } from 'react';
import QRCode from 'qrcode';

// Scanners want four empty modules around the code.
const QUIET_ZONE = 4;

// The modules of the code as one SVG path, one unit square per dark module.
function modulePath(text) {
  const { modules } = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const parts = [];
  for (let row = 0; row < modules.size; row += 1) {
    for (let col = 0; col < modules.size; col += 1) {
      if (modules.get(row, col)) parts.push(`M${col + QUIET_ZONE} ${row + QUIET_ZONE}h1v1h-1z`);
    }
  }
  return { d: parts.join(''), side: modules.size + 2 * QUIET_ZONE };
}

// A QR code of `text`, drawn here from the library's module matrix: nothing is fetched.
export default function QrCode({ text, label }) {
  const { d, side } = useMemo(() => modulePath(text), [text]);
  return (
    <svg
      className="server-qr"
      role="img"
      aria-label={label}
      viewBox={`0 0 ${side} ${side}`}
      shapeRendering="crispEdges"
    >
      <rect width={side} height={side} fill="#ffffff" />
      <path d={d} fill="#000000" />
    </svg>
  );
}
