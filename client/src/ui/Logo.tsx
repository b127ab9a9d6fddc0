// The product mark: a rounded tile with two overlapping speech circles.
export function Logo({ size = 32 }: { size?: number }) {
  return (
    <svg class="logo" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect x="0" y="0" width="32" height="32" rx="9" class="logo__tile" />
      <circle cx="13" cy="14" r="6.5" class="logo__a" />
      <circle cx="19.5" cy="18" r="6.5" class="logo__b" />
    </svg>
  );
}

export function Brand({ subtitle }: { subtitle?: string }) {
  return (
    <span class="brand">
      <Logo />
      <span class="brand__name">Velmo</span>
      {subtitle && <span class="brand__sub">{subtitle}</span>}
    </span>
  );
}
