// The conferencing app (bundle.js), loaded by the signed-in shell "/".
import { render } from 'preact';
import { App } from './App';

const root = document.createElement('div');
root.id = 'root';
document.body.appendChild(root);
render(<App />, root);
