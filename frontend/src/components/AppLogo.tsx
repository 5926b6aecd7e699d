export function AppLogo({ size = 36 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 48 48" role="img" aria-label="Skiffdrop logo">
      <rect width="48" height="48" rx="12" fill="#111827" />
      <rect x="1" y="1" width="46" height="46" rx="11" fill="none" stroke="#FFFFFF" strokeOpacity="0.1" />
      <g fill="none" strokeLinecap="round" strokeLinejoin="round">
        <path d="M32 14.5H21.5C16.3 14.5 12 18.8 12 24s4.3 9.5 9.5 9.5H32" stroke="#F8FAFC" strokeWidth="4.2" />
        <path d="M21.5 24H35" stroke="#38BDF8" strokeWidth="3.2" />
        <path d="M31 20.5 34.5 24 31 27.5" stroke="#38BDF8" strokeWidth="3.2" />
      </g>
    </svg>
  );
}
