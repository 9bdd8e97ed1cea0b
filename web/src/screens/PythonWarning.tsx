/** Shown under the create and unlock screens when the Python step ended in an error. */
export function PythonWarning() {
  return (
    <div className="mx-auto mt-3 w-full max-w-md rounded-lg border border-amber-500/40 bg-amber-500/10 px-4 py-2 text-center text-xs text-amber-200">
      Python deps install had errors. Some work order types may not be available. Re-run from the menu to retry.
    </div>
  );
}
