// The update prompt: the running and the offered version with its release
// notes, install and close.
// The prompt comes from update_dialog_ready at load and from
// "update-available" later; every text is inserted as text.
import { html, render, useEffect, useState } from '../kit/preact.js';
import { invoke, useEvent } from '../kit/commands.js';

const text = (value) => (typeof value === 'string' ? value : '');

function UpdateDialog() {
  const [prompt, setPrompt] = useState(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);  // {ok: boolean, text: string}

  useEffect(() => {
    invoke('update_dialog_ready').then(
      (answer) => { if (answer) setPrompt(answer); },
      (error) => setResult({ ok: false, text: error }));
  }, []);
  useEvent('update-available', (payload) => {
    setPrompt(payload);
    setResult(null);
  });

  const install = () => {
    setBusy(true);
    setResult(null);
    invoke('install_update_dialog').then(
      (path) => setResult({ ok: true, text: 'Installer saved to ' + text(path) }),
      (error) => setResult({ ok: false, text: error }))
      .finally(() => setBusy(false));
  };
  const close = () => invoke('close_update_dialog').catch((error) => setResult({ ok: false, text: error }));
  const drag = (event) => {
    if (event.button === 0 && event.target.closest('button') === null) invoke('drag_update_dialog').catch(() => {});
  };

  return html`<div class="update">
    <header class="update-bar" onMouseDown=${drag}>
      <span class="update-title">Update available</span>
      <button class="update-close" type="button" title="Close" onClick=${close} disabled=${busy}>×</button>
    </header>
    <main class="update-body">
      <dl class="update-versions">
        <dt>Current version</dt><dd class="update-current">${text(prompt?.current) || '—'}</dd>
        <dt>Latest version</dt><dd class="update-latest">${text(prompt?.latest) || '—'}</dd>
      </dl>
      ${text(prompt?.notes).trim() ? html`<section class="update-notes"><h2>What's new</h2>
        <pre class="update-notes-text">${text(prompt.notes)}</pre></section>` : null}
      <p class="update-note">The installer is downloaded, checked against its published checksum and shown in your file manager.</p>
      ${result && html`<p class=${'update-result ' + (result.ok ? 'ok' : 'kit-error')} role=${result.ok ? 'status' : 'alert'}>${result.text}</p>`}
    </main>
    <footer class="update-actions">
      <button class="update-install" type="button" onClick=${install} disabled=${busy || !prompt}>
        ${busy ? 'Downloading…' : 'Download and verify'}
      </button>
      <button class="update-later" type="button" onClick=${close} disabled=${busy}>Later</button>
    </footer>
  </div>`;
}

render(html`<${UpdateDialog} />`, document.getElementById('app'));
