import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Page } from './Page';
import './index.css';

const root = document.getElementById('root');
if (!root) throw new Error('The document has no #root element');

createRoot(root).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
