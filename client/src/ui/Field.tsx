// A labelled form field: the label names the control, the hint and the error are tied to it
// with aria-describedby, and an error marks it aria-invalid.
import type { ComponentChildren, JSX } from 'preact';
import { useId } from 'preact/hooks';

type InputProps = Omit<JSX.IntrinsicElements['input'], 'id' | 'label' | 'ref'> & { rows?: number };

export interface FieldProps extends InputProps {
  label: string;
  hint?: ComponentChildren;
  error?: string | null;
  inputRef?: { current: HTMLInputElement | null };
  multiline?: boolean;
  trailing?: ComponentChildren;
}

export function Field({ label, hint, error, inputRef, multiline, trailing, class: cls, ...input }: FieldProps) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  const described = [hintId, errorId].filter(Boolean).join(' ') || undefined;
  const common = {
    id,
    'aria-describedby': described,
    'aria-invalid': error ? true : undefined,
  };
  return (
    <div class={`field${error ? ' field--error' : ''}${cls ? ` ${cls}` : ''}`}>
      <label for={id}>{label}</label>
      <div class="field__control">
        {multiline ? (
          <textarea {...(input as unknown as JSX.IntrinsicElements['textarea'])} {...common} />
        ) : (
          <input {...input} {...common} ref={inputRef} />
        )}
        {trailing}
      </div>
      {hint && (
        <p class="field__hint" id={hintId}>
          {hint}
        </p>
      )}
      {error && (
        <p class="field__error" id={errorId}>
          {error}
        </p>
      )}
    </div>
  );
}
